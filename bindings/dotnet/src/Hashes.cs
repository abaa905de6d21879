// C# binding of the kelhash library for .NET hosts (Mono, .NET Framework,
// .NET): subtitle-service fingerprints and digests of files, byte arrays,
// seekable streams and files read by ranges through a function.
//
//     string osh = Kelhash.OpenSubtitlesHash("movie.mkv");   // 16 lowercase hex digits
//     string sh  = Kelhash.ShooterHash("movie.mkv", "movie.mkv");
//     string md5 = Kelhash.Md5(File.ReadAllBytes("movie.srt")); // 32 uppercase hex digits
//     int stable = Kelhash.StableHash("movie.avi");           // 1654360774
//     var both   = Kelhash.Fingerprints((offset, count) => Fetch(offset, count), size,
//                                       new FingerprintOptions { FallbackName = "movie.mkv" });
//
// Failures raise KelhashException with the library's status and message;
// the methods may be called from several threads at once (Native.cs).
//
// The source compiles with Mono's mcs (-unsafe, all of src/*.cs) and with
// the .NET SDK (KelhashSharp.csproj). The ReadOnlySpan<byte> overloads are
// compiled where KELHASH_SPAN is defined: the csproj defines it for
// netstandard2.1, and Mono's corlib has the type too (mcs -define:KELHASH_SPAN).

using System;
using System.IO;
#if KELHASH_SPAN
using System.Runtime.InteropServices;
#endif

namespace KelhashSharp
{
    /// <summary>What <c>Kelhash.Fingerprints</c> computes: both fingerprints
    /// unless one is turned off, and the name a Shooter hash of 8192 bytes or
    /// less is the stable hash of.</summary>
    public sealed class FingerprintOptions
    {
        /// <summary>Compute the OpenSubtitles hash (default true); when false,
        /// its result is null and none of its bytes is read.</summary>
        public bool OpenSubtitles { get; set; } = true;

        /// <summary>Compute the Shooter hash (default true); when false, its
        /// result is null and none of its bytes is read.</summary>
        public bool Shooter { get; set; } = true;

        /// <summary>The Shooter hash of a source of 8192 bytes or less is the
        /// stable hash of this name; without one such a source fails with
        /// TooSmall.</summary>
        public string FallbackName { get; set; }

        internal Request Request
        {
            get
            {
                return (OpenSubtitles ? Request.OpenSubtitles : Request.None)
                       | (Shooter ? Request.Shooter : Request.None);
            }
        }
    }

    /// <summary>OpenSubtitles and Shooter hashes, MD5 and the stable string
    /// hash. A path is a string (passed to the library as UTF-8); data is a
    /// byte array holding the whole file; a stream must be seekable; a reader
    /// read(offset, count) returns exactly count bytes of a file of size bytes.</summary>
    public static unsafe class Kelhash
    {
        private static readonly FingerprintOptions Defaults = new FingerprintOptions();

        /// <summary>The OpenSubtitles hash of a file: 16 lowercase hexadecimal digits.</summary>
        public static string OpenSubtitlesHash(string path)
        {
            return Native.OpenSubtitlesFile(Required(path, "path"));
        }

        /// <summary>The OpenSubtitles hash of a whole file image.</summary>
        public static string OpenSubtitlesHash(byte[] data)
        {
            Errors.NotNull(data, "data");
            fixed (byte* d = data)
            {
                return Native.OpenSubtitlesBuffer(d, data.Length);
            }
        }

        /// <summary>The OpenSubtitles hash from bytes the caller read: head starts
        /// at the file's first byte, tail ends at its last byte, each holds at
        /// least min(totalSize, 65536) bytes; null stands for no bytes.</summary>
        public static string OpenSubtitlesHash(byte[] head, byte[] tail, long totalSize)
        {
            return Native.OpenSubtitlesChunks(head, tail, totalSize);
        }

        /// <summary>The Shooter hash of a file: four MD5 digests joined by ";",
        /// or, for 8192 bytes or less, the stable hash of fallbackName in decimal.</summary>
        public static string ShooterHash(string path, string fallbackName = null)
        {
            byte[] p = Required(path, "path");
            return Native.ShooterFile(p, Native.Utf8z(fallbackName, "fallbackName"));
        }

        /// <summary>The Shooter hash of a whole file image.</summary>
        public static string ShooterHash(byte[] data, string fallbackName = null)
        {
            Errors.NotNull(data, "data");
            byte[] n = Native.Utf8z(fallbackName, "fallbackName");
            fixed (byte* d = data)
            {
                return Native.ShooterBuffer(d, data.Length, n);
            }
        }

        /// <summary>The Shooter hash from the four blocks the caller read at the
        /// offsets 4096, (S / 3) * 2, S / 3 and S - 8192 of a file of S bytes,
        /// in that order; null stands for no bytes.</summary>
        public static string ShooterHash(byte[] block0, byte[] block1, byte[] block2, byte[] block3,
                                         long totalSize, string fallbackName = null)
        {
            return Native.ShooterChunks(block0, block1, block2, block3, totalSize,
                                        Native.Utf8z(fallbackName, "fallbackName"));
        }

        /// <summary>The MD5 digest of a file: 32 uppercase hexadecimal digits.</summary>
        public static string Md5(string path)
        {
            return Native.Md5File(Required(path, "path"));
        }

        /// <summary>The MD5 digest of a byte array.</summary>
        public static string Md5(byte[] data)
        {
            Errors.NotNull(data, "data");
            fixed (byte* d = data)
            {
                return Native.Md5Buffer(d, data.Length);
            }
        }

        /// <summary>The OpenSubtitles hash of a seekable stream: its Length bytes
        /// from offset 0, whatever its Position; the Position is moved.</summary>
        public static string OpenSubtitlesHash(Stream stream)
        {
            return FromSource(new StreamSource(stream), Request.OpenSubtitles, null).OpenSubtitles;
        }

        /// <summary>The OpenSubtitles hash of a file of size bytes that read(offset,
        /// count) returns by ranges: it asks for the first and the last
        /// min(size, 65536) bytes, as one range when they overlap or touch.</summary>
        public static string OpenSubtitlesHash(Func<long, int, byte[]> read, long size)
        {
            return FromSource(new ReaderSource(read, size), Request.OpenSubtitles, null).OpenSubtitles;
        }

        /// <summary>The Shooter hash of a seekable stream (as for
        /// <see cref="OpenSubtitlesHash(Stream)"/>).</summary>
        public static string ShooterHash(Stream stream, string fallbackName = null)
        {
            return FromSource(new StreamSource(stream), Request.Shooter, fallbackName).Shooter;
        }

        /// <summary>The Shooter hash of a file read by ranges: the blocks of 4096
        /// bytes that fit before the end, none for 8192 bytes or less.</summary>
        public static string ShooterHash(Func<long, int, byte[]> read, long size, string fallbackName = null)
        {
            return FromSource(new ReaderSource(read, size), Request.Shooter, fallbackName).Shooter;
        }

        /// <summary>The MD5 digest of a seekable stream's Length bytes from offset
        /// 0. A negative Length raises ArgumentOutOfRangeException.</summary>
        public static string Md5(Stream stream)
        {
            return new StreamSource(stream).Md5();
        }

        /// <summary>The MD5 digest of a file of size bytes read by ranges: every
        /// byte once, in order, in ranges of up to 1 MiB.</summary>
        public static string Md5(Func<long, int, byte[]> read, long size)
        {
            return new ReaderSource(read, size).Md5();
        }

        /// <summary>The fingerprints of a file (what <see cref="OpenSubtitlesHash(string)"/>
        /// and <see cref="ShooterHash(string, string)"/> return), null for one
        /// the options turn off.</summary>
        public static (string OpenSubtitles, string Shooter) Fingerprints(string path,
                                                                          FingerprintOptions options = null)
        {
            byte[] p = Required(path, "path");
            options = options ?? Defaults;
            byte[] n = Native.Utf8z(options.FallbackName, "fallbackName");
            return (options.OpenSubtitles ? Native.OpenSubtitlesFile(p) : null,
                    options.Shooter ? Native.ShooterFile(p, n) : null);
        }

        /// <summary>The fingerprints of a whole file image.</summary>
        public static (string OpenSubtitles, string Shooter) Fingerprints(byte[] data,
                                                                          FingerprintOptions options = null)
        {
            Errors.NotNull(data, "data");
            fixed (byte* d = data)
            {
                return OfBuffer(d, data.Length, options);
            }
        }

        /// <summary>The fingerprints of a seekable stream, each byte they need
        /// read once. A negative Length raises ArgumentOutOfRangeException.</summary>
        public static (string OpenSubtitles, string Shooter) Fingerprints(Stream stream,
                                                                          FingerprintOptions options = null)
        {
            return FromSource(new StreamSource(stream), options);
        }

        /// <summary>The fingerprints of a file read by ranges: every byte they
        /// need is asked for once, overlapping or touching ranges as one.</summary>
        public static (string OpenSubtitles, string Shooter) Fingerprints(Func<long, int, byte[]> read, long size,
                                                                          FingerprintOptions options = null)
        {
            return FromSource(new ReaderSource(read, size), options);
        }

        // The forms before FingerprintOptions: a fallback name only.

        [Obsolete("Use Fingerprints(path, new FingerprintOptions { FallbackName = ... }).")]
        public static (string OpenSubtitles, string Shooter) Fingerprints(string path, string fallbackName)
        {
            return Fingerprints(path, Named(fallbackName));
        }

        [Obsolete("Use Fingerprints(data, new FingerprintOptions { FallbackName = ... }).")]
        public static (string OpenSubtitles, string Shooter) Fingerprints(byte[] data, string fallbackName)
        {
            return Fingerprints(data, Named(fallbackName));
        }

        [Obsolete("Use Fingerprints(stream, new FingerprintOptions { FallbackName = ... }).")]
        public static (string OpenSubtitles, string Shooter) Fingerprints(Stream stream, string fallbackName)
        {
            return Fingerprints(stream, Named(fallbackName));
        }

        [Obsolete("Use Fingerprints(read, size, new FingerprintOptions { FallbackName = ... }).")]
        public static (string OpenSubtitles, string Shooter) Fingerprints(Func<long, int, byte[]> read, long size,
                                                                          string fallbackName)
        {
            return Fingerprints(read, size, Named(fallbackName));
        }

#if KELHASH_SPAN
        /// <summary>The fingerprints of a whole file image.</summary>
        public static (string OpenSubtitles, string Shooter) Fingerprints(ReadOnlySpan<byte> data,
                                                                          FingerprintOptions options = null)
        {
            fixed (byte* d = &MemoryMarshal.GetReference(data))
            {
                return OfBuffer(d, data.Length, options);
            }
        }

        [Obsolete("Use Fingerprints(data, new FingerprintOptions { FallbackName = ... }).")]
        public static (string OpenSubtitles, string Shooter) Fingerprints(ReadOnlySpan<byte> data, string fallbackName)
        {
            return Fingerprints(data, Named(fallbackName));
        }

        /// <summary>The OpenSubtitles hash of a whole file image.</summary>
        public static string OpenSubtitlesHash(ReadOnlySpan<byte> data)
        {
            fixed (byte* d = &MemoryMarshal.GetReference(data))
            {
                return Native.OpenSubtitlesBuffer(d, data.Length);
            }
        }

        /// <summary>The Shooter hash of a whole file image.</summary>
        public static string ShooterHash(ReadOnlySpan<byte> data, string fallbackName = null)
        {
            byte[] n = Native.Utf8z(fallbackName, "fallbackName");
            fixed (byte* d = &MemoryMarshal.GetReference(data))
            {
                return Native.ShooterBuffer(d, data.Length, n);
            }
        }

        /// <summary>The MD5 digest of a span of bytes.</summary>
        public static string Md5(ReadOnlySpan<byte> data)
        {
            fixed (byte* d = &MemoryMarshal.GetReference(data))
            {
                return Native.Md5Buffer(d, data.Length);
            }
        }
#endif

        /// <summary>The stable hash (0 to 2147483647) of a string, hashed as UTF-8.</summary>
        public static int StableHash(string text)
        {
            return Native.StableHash(Required(text, "text"));
        }

        private static (string OpenSubtitles, string Shooter) OfBuffer(byte* data, int length,
                                                                       FingerprintOptions options)
        {
            options = options ?? Defaults;
            byte[] n = Native.Utf8z(options.FallbackName, "fallbackName");
            return (options.OpenSubtitles ? Native.OpenSubtitlesBuffer(data, length) : null,
                    options.Shooter ? Native.ShooterBuffer(data, length, n) : null);
        }

        private static (string OpenSubtitles, string Shooter) FromSource(Source source, FingerprintOptions options)
        {
            options = options ?? Defaults;
            return FromSource(source, options.Request, options.FallbackName);
        }

        // One plan for the fingerprints asked for: its ranges fetched, then
        // handed to the chunk functions. The reads happen outside the
        // library's lock: a slow reader holds up no other thread's calls.
        private static (string OpenSubtitles, string Shooter) FromSource(Source source, Request request,
                                                                         string fallbackName)
        {
            // A name holding a NUL fails before anything is read.
            byte[] name = Native.Utf8z(fallbackName, "fallbackName");
            var plan = new Plan(source.Size, request);
            return plan.FingerprintsFrom(source.Fetch(plan), name);
        }

        private static FingerprintOptions Named(string fallbackName)
        {
            return new FingerprintOptions { FallbackName = fallbackName };
        }

        private static byte[] Required(string s, string name)
        {
            Errors.NotNull(s, name);
            return Native.Utf8z(s, name);
        }
    }
}
