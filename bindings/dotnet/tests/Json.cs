// A JSON reader for the shared tables under tests/conformance: Mono's
// default references have no JSON library. Objects become
// Dictionary<string, object>, arrays List<object>, numbers long (double
// when they do not fit), and true, false and null bool and null.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

internal sealed class Json
{
    private readonly string text;
    private int at;

    private Json(string text)
    {
        this.text = text;
    }

    internal static object Parse(string text)
    {
        var json = new Json(text);
        object value = json.Value();
        json.Space();
        if (json.at != text.Length)
        {
            throw json.Error("text after the value");
        }
        return value;
    }

    private Exception Error(string what)
    {
        return new FormatException("JSON: " + what + " at character " + at);
    }

    private void Space()
    {
        while (at < text.Length && " \t\r\n".IndexOf(text[at]) >= 0)
        {
            at++;
        }
    }

    private void Expect(char c)
    {
        Space();
        if (at >= text.Length || text[at] != c)
        {
            throw Error("'" + c + "' expected");
        }
        at++;
    }

    private bool Next(char c)
    {
        Space();
        if (at < text.Length && text[at] == c)
        {
            at++;
            return true;
        }
        return false;
    }

    private object Value()
    {
        Space();
        if (at >= text.Length)
        {
            throw Error("value expected");
        }
        char c = text[at];
        if (c == '{')
        {
            at++;
            var obj = new Dictionary<string, object>();
            if (!Next('}'))
            {
                do
                {
                    Space();
                    string key = String();
                    Expect(':');
                    obj[key] = Value();
                } while (Next(','));
                Expect('}');
            }
            return obj;
        }
        if (c == '[')
        {
            at++;
            var list = new List<object>();
            if (!Next(']'))
            {
                do
                {
                    list.Add(Value());
                } while (Next(','));
                Expect(']');
            }
            return list;
        }
        if (c == '"')
        {
            return String();
        }
        foreach (var word in new[] { new KeyValuePair<string, object>("true", true),
                                     new KeyValuePair<string, object>("false", false),
                                     new KeyValuePair<string, object>("null", null) })
        {
            if (string.CompareOrdinal(text, at, word.Key, 0, word.Key.Length) == 0)
            {
                at += word.Key.Length;
                return word.Value;
            }
        }
        return Number();
    }

    private object Number()
    {
        int start = at;
        while (at < text.Length && "+-0123456789.eE".IndexOf(text[at]) >= 0)
        {
            at++;
        }
        string s = text.Substring(start, at - start);
        long whole;
        if (long.TryParse(s, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out whole))
        {
            return whole;
        }
        double real;
        if (double.TryParse(s, NumberStyles.Float, CultureInfo.InvariantCulture, out real))
        {
            return real;
        }
        throw Error("value expected");
    }

    private string String()
    {
        if (at >= text.Length || text[at] != '"')
        {
            throw Error("string expected");
        }
        at++;
        var s = new StringBuilder();
        while (true)
        {
            if (at >= text.Length)
            {
                throw Error("unterminated string");
            }
            char c = text[at++];
            if (c == '"')
            {
                return s.ToString();
            }
            if (c != '\\')
            {
                s.Append(c);
                continue;
            }
            if (at >= text.Length)
            {
                throw Error("unterminated string");
            }
            char e = text[at++];
            switch (e)
            {
                case 'b': s.Append('\b'); break;
                case 'f': s.Append('\f'); break;
                case 'n': s.Append('\n'); break;
                case 'r': s.Append('\r'); break;
                case 't': s.Append('\t'); break;
                case 'u':
                    if (at + 4 > text.Length)
                    {
                        throw Error("short \\u escape");
                    }
                    s.Append((char)Convert.ToInt32(text.Substring(at, 4), 16));
                    at += 4;
                    break;
                default: s.Append(e); break;
            }
        }
    }
}
