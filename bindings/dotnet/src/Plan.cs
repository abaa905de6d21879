// The plan: which bytes the fingerprints of a source of some size need, as
// few ranges as can be asked for, and the fingerprints computed from the
// bytes fetched for them. It reads nothing itself: a source fetches the
// plan's ranges (Sources.cs) and hands them back here.

using System;
using System.Collections.Generic;

namespace KelhashSharp
{
    /// <summary>The fingerprints a plan is made for.</summary>
    [Flags]
    internal enum Request
    {
        None = 0,
        OpenSubtitles = 1,
        Shooter = 2,
        Both = OpenSubtitles | Shooter,
    }

    internal sealed class Plan
    {
        /// <summary>The OpenSubtitles hash reads the first and the last
        /// min(size, OpenSubtitlesRange) bytes.</summary>
        internal const int OpenSubtitlesRange = 65536;

        /// <summary>The Shooter hash reads four blocks of this many bytes.</summary>
        internal const int ShooterBlock = 4096;

        /// <summary>A source of at most this many bytes gets the Shooter hash of
        /// its fallback name: nothing is read for it.</summary>
        internal const int ShooterThreshold = 8192;

        internal readonly long Size;
        internal readonly Request Request;

        /// <summary>What is read, merged: ascending, apart from each other.</summary>
        internal readonly List<(long Offset, long Length)> Ranges;

        internal Plan(long size, Request request)
        {
            Size = size;
            Request = request;
            var needed = new List<(long Offset, long Length)>();
            if (Wants(Request.OpenSubtitles) && size > 0)
            {
                needed.Add((0, EndLength));
                needed.Add((size - EndLength, EndLength));
            }
            if (Wants(Request.Shooter))
            {
                foreach (long offset in ShooterOffsets())
                {
                    if (Readable(offset))
                    {
                        needed.Add((offset, ShooterBlock));
                    }
                }
            }
            Ranges = Merge(needed);
        }

        private bool Wants(Request request)
        {
            return (Request & request) != 0;
        }

        private long EndLength
        {
            get { return Math.Min(Size, OpenSubtitlesRange); }
        }

        // The four block offsets in the order the chunk function takes them;
        // none at or below the threshold.
        private long[] ShooterOffsets()
        {
            long s = Size;
            return s > ShooterThreshold
                ? new long[] { ShooterBlock, s / 3 * 2, s / 3, s - 2 * ShooterBlock }
                : new long[0];
        }

        // Read only what gets hashed: a block with fewer than ShooterBlock
        // bytes before the end hashes as zeros in the library, so it is
        // passed empty and never read.
        private bool Readable(long offset)
        {
            return Size - offset >= ShooterBlock;
        }

        /// <summary>The ranges sorted by offset, those that overlap or touch
        /// joined into one: a source pays for each read (a request, a seek),
        /// and no byte is asked for twice.</summary>
        internal static List<(long Offset, long Length)> Merge(IEnumerable<(long Offset, long Length)> ranges)
        {
            var sorted = new List<(long Offset, long Length)>(ranges);
            sorted.Sort((a, b) => a.Offset.CompareTo(b.Offset));
            var merged = new List<(long Offset, long Length)>();
            foreach (var r in sorted)
            {
                int last = merged.Count - 1;
                if (last >= 0 && r.Offset <= merged[last].Offset + merged[last].Length)
                {
                    long end = Math.Max(merged[last].Offset + merged[last].Length, r.Offset + r.Length);
                    merged[last] = (merged[last].Offset, end - merged[last].Offset);
                }
                else
                {
                    merged.Add(r);
                }
            }
            return merged;
        }

        /// <summary>The fingerprints asked for, from the bytes of the plan's
        /// ranges; null for one not asked for. name is the fallback name as
        /// UTF-8, or null.</summary>
        internal (string OpenSubtitles, string Shooter) FingerprintsFrom(Fetched fetched, byte[] name)
        {
            string os = null;
            string sh = null;
            if (Wants(Request.OpenSubtitles))
            {
                os = Native.OpenSubtitlesChunks(fetched.Get(0, EndLength), fetched.Get(Size - EndLength, EndLength),
                                                Size);
            }
            if (Wants(Request.Shooter))
            {
                long[] offsets = ShooterOffsets();
                byte[][] blocks = new byte[4][];
                for (int i = 0; i < offsets.Length; i++)
                {
                    blocks[i] = Readable(offsets[i]) ? fetched.Get(offsets[i], ShooterBlock) : null;
                }
                sh = Native.ShooterChunks(blocks[0], blocks[1], blocks[2], blocks[3], Size, name);
            }
            return (os, sh);
        }
    }

    /// <summary>The bytes fetched for a plan's ranges, each the source's own
    /// bytes copied into an array of the binding's.</summary>
    internal sealed class Fetched
    {
        private readonly List<(long Offset, byte[] Data)> ranges = new List<(long Offset, byte[] Data)>();

        internal void Add(long offset, byte[] data)
        {
            ranges.Add((offset, data));
        }

        /// <summary>A copy of length bytes at offset, which one of the ranges
        /// holds; null for none.</summary>
        internal byte[] Get(long offset, long length)
        {
            if (length == 0)
            {
                return null;
            }
            foreach (var r in ranges)
            {
                long at = offset - r.Offset;
                if (at >= 0 && at + length <= r.Data.Length)
                {
                    byte[] part = new byte[length];
                    Array.Copy(r.Data, at, part, 0, length);
                    return part;
                }
            }
            throw new InvalidOperationException("no range fetched holds " + length + " bytes at " + offset);
        }
    }
}
