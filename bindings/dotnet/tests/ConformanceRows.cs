// The rows of the shared tables under tests/conformance that apply to C#:
// the plan of every size and request, and the readers that behave in named
// ways. The rules are explained in docs/remote-sources.md.

using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Text.RegularExpressions;
using KelhashSharp;

internal static partial class Program
{
    private static string conformance;

    private static Dictionary<string, object> Table(string name)
    {
        return (Dictionary<string, object>)Json.Parse(File.ReadAllText(Path.Combine(conformance, name)));
    }

    private static IEnumerable<Dictionary<string, object>> TableRows(Dictionary<string, object> table)
    {
        return ((List<object>)table["rows"]).Cast<Dictionary<string, object>>();
    }

    // Each request of plan.json, by each call that makes it.
    private static readonly Dictionary<string, KeyValuePair<string, Action<Func<long, int, byte[]>, long>>[]>
        PlanCalls = new Dictionary<string, KeyValuePair<string, Action<Func<long, int, byte[]>, long>>[]>
    {
        { "opensubtitles", new[]
        {
            new KeyValuePair<string, Action<Func<long, int, byte[]>, long>>(
                "OpenSubtitlesHash", (read, size) => Kelhash.OpenSubtitlesHash(read, size)),
            new KeyValuePair<string, Action<Func<long, int, byte[]>, long>>(
                "Fingerprints, Shooter off",
                (read, size) => Kelhash.Fingerprints(read, size, new FingerprintOptions { Shooter = false })),
        } },
        { "shooter", new[]
        {
            new KeyValuePair<string, Action<Func<long, int, byte[]>, long>>(
                "ShooterHash", (read, size) => Kelhash.ShooterHash(read, size, "movie.avi")),
            new KeyValuePair<string, Action<Func<long, int, byte[]>, long>>(
                "Fingerprints, OpenSubtitles off",
                (read, size) => Kelhash.Fingerprints(read, size,
                                                     new FingerprintOptions { OpenSubtitles = false,
                                                                              FallbackName = "movie.avi" })),
        } },
        { "both", new[]
        {
            new KeyValuePair<string, Action<Func<long, int, byte[]>, long>>(
                "Fingerprints", (read, size) => Kelhash.Fingerprints(read, size, MovieAvi)),
        } },
    };

    private static void PlanRows()
    {
        Dictionary<string, object> table = Table("plan.json");
        var constants = (Dictionary<string, object>)table["constants"];
        Type plan = typeof(Kelhash).Assembly.GetType("KelhashSharp.Plan", true);
        foreach (var name in new[] { new KeyValuePair<string, string>("OPENSUBTITLES_RANGE", "OpenSubtitlesRange"),
                                     new KeyValuePair<string, string>("SHOOTER_BLOCK", "ShooterBlock"),
                                     new KeyValuePair<string, string>("SHOOTER_THRESHOLD", "ShooterThreshold") })
        {
            FieldInfo field = plan.GetField(name.Value, BindingFlags.Static | BindingFlags.NonPublic);
            if (field == null)
            {
                throw new Exception("Plan has no constant " + name.Value);
            }
            Equal((long)constants[name.Key], Convert.ToInt64(field.GetValue(null)), "Plan." + name.Value);
        }
        int rows = 0;
        foreach (var row in TableRows(table))
        {
            long size = (long)row["size"];
            string request = (string)row["request"];
            string expected = string.Join(" ", ((List<object>)row["ranges"]).Cast<List<object>>()
                                                   .Select(r => r[0] + "+" + r[1]));
            foreach (var call in PlanCalls[request])
            {
                var rec = new Recorder(null);
                call.Value(rec.Read, size);
                Equal(expected, rec.Ranges(), size + " " + request + " by " + call.Key);
            }
            rows++;
        }
        if (rows == 0)
        {
            throw new Exception("plan.json has no rows");
        }
    }

    // A reader of the golden file's bytes that behaves as the row names.
    private static Func<long, int, byte[]> Behaving(string behaviour, Dictionary<string, object> row, byte[] data,
                                                    Exception thrown)
    {
        Func<long, int, byte[]> exact = (offset, count) =>
        {
            byte[] part = new byte[count];
            Array.Copy(data, offset, part, 0, Math.Min(count, data.LongLength - offset));
            return part;
        };
        switch (behaviour)
        {
            case "exact":
                return exact;
            case "short":
                return (offset, count) => exact(offset, count).Take(count - 1).ToArray();
            case "long":
                return (offset, count) => exact(offset, count + 1);
            case "ends-early":
                long holds = (long)row["holds"];
                return (offset, count) => exact(offset, (int)Math.Max(0, Math.Min(count, holds - offset)));
            case "throws":
                return (offset, count) => { throw thrown; };
            case "reused-buffer":
                // A C# reader's array holds exactly the bytes asked for: one
                // array per length, refilled for every call.
                return new Recorder(data).Read;
            default:
                throw new Exception("no C# reader behaves as " + behaviour);
        }
    }

    private static void ReaderRows()
    {
        Dictionary<string, object> table = Table("readers.json");
        var options = new FingerprintOptions { FallbackName = (string)table["fallback_name"] };
        int rows = 0;
        foreach (var row in TableRows(table))
        {
            if (!((List<object>)row["hosts"]).Contains("dotnet"))
            {
                continue;
            }
            string what = "row " + row["name"];
            Row file = Rows().Single(r => r.Name == (string)row["file"]);
            long size = (long)row["size"];
            var thrown = new Exception("reader failed");
            Func<long, int, byte[]> behaving = Behaving((string)row["behaviour"], row, file.Data, thrown);
            int reads = 0;
            Func<long, int, byte[]> read = (offset, count) =>
            {
                reads++;
                return behaving(offset, count);
            };
            bool md5 = (string)row["request"] == "md5";
            Func<string> call = () => md5 ? Kelhash.Md5(read, size) : Pair(Kelhash.Fingerprints(read, size, options));
            var expect = (Dictionary<string, object>)row["expect"];
            if (expect.ContainsKey("result"))
            {
                Equal(md5 ? file.Md5 : file.OpenSubtitles + " " + file.Shooter, call(), what);
            }
            else if (expect.ContainsKey("error"))
            {
                // C#'s types leave only argument errors to a row.
                Equal("argument", (string)expect["error"], what + ": kind of error");
                ArgumentException e = Throws<ArgumentException>(() => call(), what);
                Equal("size", e.ParamName, what + ": parameter");
                Equal(0, reads, what + ": reads before the error");
            }
            else
            {
                KelhashException e = Throws<KelhashException>(() => call(), what);
                Equal((long)expect["status"], (long)e.Status, what + ": status");
                Matches("^(?:" + (string)expect["message"] + ")$", e.Message, what + ": message");
                if (expect["cause"] != null)
                {
                    if (e.InnerException == null)
                    {
                        throw new Exception(what + ": no cause");
                    }
                    Matches((string)expect["cause"], e.InnerException.Message, what + ": cause");
                }
                if ((string)row["behaviour"] == "throws")
                {
                    Equal(true, ReferenceEquals(thrown, e.InnerException), what + ": the reader's own exception");
                }
            }
            rows++;
        }
        if (rows == 0)
        {
            throw new Exception("readers.json has no row for C#");
        }
    }

    private static void Matches(string pattern, string text, string what)
    {
        if (!Regex.IsMatch(text, pattern))
        {
            throw new Exception(what + ": <" + text + "> does not match /" + pattern + "/");
        }
    }
}
