// Sources the library cannot open, which the binding reads itself: a
// seekable Stream, or a reader function read(offset, count) that returns
// exactly count bytes at offset (object storage, a torrent stream with
// missing pieces). The fingerprints fetch only their plan's ranges; MD5
// reads everything, in order. A source is read exactly: a read that fails,
// or returns fewer or more bytes than asked, is a read error with the cause
// inside, never a hash of other bytes.

using System;
using System.IO;
using System.Security.Cryptography;

namespace KelhashSharp
{
    internal abstract class Source
    {
        // MD5 takes the bytes in ranges of this much.
        private const int Md5Piece = 1 << 20;

        internal readonly long Size;

        protected Source(long size)
        {
            Size = size;
        }

        // Exactly count (> 0) bytes at offset, offset + count <= Size, into
        // buffer from index 0; anything else throws the cause of a read error.
        // Nothing the source hands back is kept: what it returns is copied
        // into buffer, so a reader may refill one array for every call.
        protected abstract void Read(long offset, byte[] buffer, int count);

        private void ReadExactly(long offset, byte[] buffer, int count)
        {
            try
            {
                Read(offset, buffer, count);
            }
            catch (Exception e)
            {
                throw Errors.ReadError(e);
            }
        }

        /// <summary>Each of the plan's ranges, read once.</summary>
        internal Fetched Fetch(Plan plan)
        {
            var fetched = new Fetched();
            foreach (var range in plan.Ranges)
            {
                // At most both ends and four blocks: far below 2 GiB.
                byte[] data = new byte[range.Length];
                ReadExactly(range.Offset, data, data.Length);
                fetched.Add(range.Offset, data);
            }
            return fetched;
        }

        /// <summary>The MD5 digest of all Size bytes, 32 uppercase hex digits.</summary>
        internal string Md5()
        {
            byte[] scratch = new byte[Math.Min(Size, Md5Piece)];
            using (MD5 md5 = MD5.Create())
            {
                for (long offset = 0; offset < Size;)
                {
                    int n = (int)Math.Min(Md5Piece, Size - offset);
                    ReadExactly(offset, scratch, n);
                    md5.TransformBlock(scratch, 0, n, null, 0);
                    offset += n;
                }
                md5.TransformFinalBlock(scratch, 0, 0);
                const string digits = "0123456789ABCDEF";
                char[] hex = new char[32];
                byte[] digest = md5.Hash;
                for (int i = 0; i < 16; i++)
                {
                    hex[2 * i] = digits[digest[i] >> 4];
                    hex[2 * i + 1] = digits[digest[i] & 15];
                }
                return new string(hex);
            }
        }
    }

    internal sealed class StreamSource : Source
    {
        private readonly Stream stream;

        internal StreamSource(Stream stream) : base(LengthOf(stream))
        {
            this.stream = stream;
        }

        // The fingerprints need the size before the first byte and bytes near
        // the end: a stream read front to back cannot give them.
        private static long LengthOf(Stream stream)
        {
            Errors.NotNull(stream, "stream");
            if (!stream.CanSeek)
            {
                throw new ArgumentException("the stream is not seekable (CanSeek is false)", "stream");
            }
            if (!stream.CanRead)
            {
                throw new ArgumentException("the stream is not readable (CanRead is false)", "stream");
            }
            long length;
            try
            {
                length = stream.Length;
            }
            catch (Exception e)
            {
                throw Errors.ReadError(e);
            }
            Errors.NotNegative(length, "stream", "the stream's Length");
            return length;
        }

        protected override void Read(long offset, byte[] buffer, int count)
        {
            if (stream.Position != offset)
            {
                stream.Position = offset;
            }
            // A stream may return fewer bytes than asked before its end (a
            // pipe, a network, a decoder): only 0 is the end.
            int n = 0;
            while (n < count)
            {
                int got = stream.Read(buffer, n, count - n);
                if (got <= 0)
                {
                    throw Errors.Mismatch(count, offset, n);
                }
                n += got;
            }
        }
    }

    internal sealed class ReaderSource : Source
    {
        private readonly Func<long, int, byte[]> read;

        internal ReaderSource(Func<long, int, byte[]> read, long size) : base(size)
        {
            Errors.NotNull(read, "read");
            Errors.NotNegative(size, "size", "the size of a file");
            this.read = read;
        }

        protected override void Read(long offset, byte[] buffer, int count)
        {
            byte[] got = read(offset, count);
            if (got == null)
            {
                throw Errors.Mismatch(count, offset, 0, "null");
            }
            // More bytes than asked are not "the bytes at offset" either:
            // which of them the reader meant cannot be known.
            if (got.Length != count)
            {
                throw Errors.Mismatch(count, offset, got.Length);
            }
            Buffer.BlockCopy(got, 0, buffer, 0, count);
        }
    }
}
