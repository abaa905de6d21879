// The library's functions and how they are called: each call pinned, under
// one lock, its result or message copied before the lock is let go, and the
// strings passed as NUL-terminated UTF-8.
//
// The library keeps its result and message in two process-wide buffers and
// takes no lock, so every call here holds the one Gate from the call until
// both are copied; the methods of Kelhash may be used from several threads
// at once.
//
// The native library is bound by the name "kelhash": libkelhash.so on Linux
// (Mono's dllmap in KelhashSharp.dll.config maps it to the run-time name
// libkelhash.so.1), libkelhash.dylib on macOS, kelhash.dll on Windows.

using System;
using System.Runtime.InteropServices;

namespace KelhashSharp
{
    /// <summary>The library's exported functions, with the types of kelhash.h:
    /// int32_t is int, uint64_t ulong, int64_t long, pointers are pointers.</summary>
    internal static unsafe class NativeMethods
    {
        private const string Library = "kelhash";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern byte* kelhash_result();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern byte* kelhash_last_error();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_md5_buffer(byte* data, ulong len);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_md5_file(byte* path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_opensubtitles_buffer(byte* data, ulong len);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_opensubtitles_file(byte* path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_opensubtitles_chunks(byte* head, ulong head_len,
                                                                byte* tail, ulong tail_len,
                                                                long total_size, byte* out_hex,
                                                                ulong out_cap);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_shooter_buffer(byte* data, ulong len, byte* fallback_name);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_shooter_file(byte* path, byte* fallback_name);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_shooter_chunks(byte* block0, ulong block0_len,
                                                          byte* block1, ulong block1_len,
                                                          byte* block2, ulong block2_len,
                                                          byte* block3, ulong block3_len,
                                                          long total_size, byte* fallback_name,
                                                          byte* out_hex, ulong out_cap);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int kelhash_stable_utf8(byte* text, int* @out);
    }

    /// <summary>Each library function once, with arrays and strings already
    /// checked by the caller: paths and names as <see cref="Utf8z"/> bytes,
    /// null for none.</summary>
    internal static unsafe class Native
    {
        // One lock for the library's two process-wide buffers: held from the
        // call until its result or message is copied.
        private static readonly object Gate = new object();

        // The result string is at most 131 characters; the buffers hold 256 bytes.
        private const int BufferSize = 256;

        // The two forms of a call the OpenSubtitles hash and MD5 share.
        private delegate int FileFunction(byte* path);
        private delegate int BufferFunction(byte* data, ulong len);

        private static string OfFile(FileFunction function, byte[] path)
        {
            fixed (byte* p = path)
            {
                lock (Gate)
                {
                    return Result(function(p));
                }
            }
        }

        private static string OfBuffer(BufferFunction function, byte* data, int length)
        {
            lock (Gate)
            {
                return Result(function(data, (ulong)length));
            }
        }

        internal static string OpenSubtitlesFile(byte[] path)
        {
            return OfFile(NativeMethods.kelhash_opensubtitles_file, path);
        }

        internal static string OpenSubtitlesBuffer(byte* data, int length)
        {
            return OfBuffer(NativeMethods.kelhash_opensubtitles_buffer, data, length);
        }

        internal static string OpenSubtitlesChunks(byte[] head, byte[] tail, long totalSize)
        {
            fixed (byte* h = head)
            fixed (byte* t = tail)
            {
                lock (Gate)
                {
                    return Result(NativeMethods.kelhash_opensubtitles_chunks(
                        h, Length(head), t, Length(tail), totalSize, null, 0));
                }
            }
        }

        internal static string ShooterFile(byte[] path, byte[] name)
        {
            fixed (byte* p = path)
            fixed (byte* n = name)
            {
                lock (Gate)
                {
                    return Result(NativeMethods.kelhash_shooter_file(p, n));
                }
            }
        }

        internal static string ShooterBuffer(byte* data, int length, byte[] name)
        {
            fixed (byte* n = name)
            {
                lock (Gate)
                {
                    return Result(NativeMethods.kelhash_shooter_buffer(data, (ulong)length, n));
                }
            }
        }

        internal static string ShooterChunks(byte[] block0, byte[] block1, byte[] block2, byte[] block3,
                                             long totalSize, byte[] name)
        {
            fixed (byte* b0 = block0)
            fixed (byte* b1 = block1)
            fixed (byte* b2 = block2)
            fixed (byte* b3 = block3)
            fixed (byte* n = name)
            {
                lock (Gate)
                {
                    return Result(NativeMethods.kelhash_shooter_chunks(
                        b0, Length(block0), b1, Length(block1), b2, Length(block2),
                        b3, Length(block3), totalSize, n, null, 0));
                }
            }
        }

        internal static string Md5File(byte[] path)
        {
            return OfFile(NativeMethods.kelhash_md5_file, path);
        }

        internal static string Md5Buffer(byte* data, int length)
        {
            return OfBuffer(NativeMethods.kelhash_md5_buffer, data, length);
        }

        internal static int StableHash(byte[] text)
        {
            int value;
            fixed (byte* t = text)
            {
                lock (Gate)
                {
                    int status = NativeMethods.kelhash_stable_utf8(t, &value);
                    if (status != 0)
                    {
                        throw Failure(status);
                    }
                }
            }
            return value;
        }

        // Called with the lock held, right after the call: the result string
        // on status 0, else the failure with the library's message.
        private static string Result(int status)
        {
            if (status != 0)
            {
                throw Failure(status);
            }
            return Text(NativeMethods.kelhash_result());
        }

        private static KelhashException Failure(int status)
        {
            return new KelhashException((KelhashStatus)status, Text(NativeMethods.kelhash_last_error()));
        }

        // A NUL-terminated string of the library's (ASCII for every result and
        // message) as a .NET string.
        private static string Text(byte* s)
        {
            int n = 0;
            while (n < BufferSize && s[n] != 0)
            {
                n++;
            }
            char[] chars = new char[n];
            for (int i = 0; i < n; i++)
            {
                chars[i] = (char)s[i];
            }
            return new string(chars);
        }

        private static ulong Length(byte[] data)
        {
            return data == null ? 0UL : (ulong)data.Length;
        }

        // A string as NUL-terminated UTF-8; null stays null. A lone surrogate,
        // which has no UTF-8 form, is written as the three bytes of its code
        // unit: the library rejects them as ill-formed (status 4), where an
        // encoder's replacement character would have hashed another name.
        internal static byte[] Utf8z(string s, string name)
        {
            if (s == null)
            {
                return null;
            }
            byte[] buffer = new byte[s.Length * 3 + 1];
            int n = 0;
            for (int i = 0; i < s.Length; i++)
            {
                int c = s[i];
                if (c == 0)
                {
                    throw new ArgumentException(name + " contains a NUL character", name);
                }
                if (c < 0x80)
                {
                    buffer[n++] = (byte)c;
                }
                else if (c < 0x800)
                {
                    buffer[n++] = (byte)(0xC0 | (c >> 6));
                    buffer[n++] = (byte)(0x80 | (c & 0x3F));
                }
                else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.Length
                         && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
                {
                    int cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                    i++;
                    buffer[n++] = (byte)(0xF0 | (cp >> 18));
                    buffer[n++] = (byte)(0x80 | ((cp >> 12) & 0x3F));
                    buffer[n++] = (byte)(0x80 | ((cp >> 6) & 0x3F));
                    buffer[n++] = (byte)(0x80 | (cp & 0x3F));
                }
                else
                {
                    buffer[n++] = (byte)(0xE0 | (c >> 12));
                    buffer[n++] = (byte)(0x80 | ((c >> 6) & 0x3F));
                    buffer[n++] = (byte)(0x80 | (c & 0x3F));
                }
            }
            byte[] z = new byte[n + 1];
            Array.Copy(buffer, z, n);
            return z;
        }
    }
}
