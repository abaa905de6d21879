// The binding's failures: the library's status codes, the one exception
// every failed call raises, and the read errors of sources the binding
// reads itself, whose cause texts are the same in every host.

using System;
using System.IO;

namespace KelhashSharp
{
    /// <summary>The library's status codes (kelhash.h).</summary>
    public enum KelhashStatus
    {
        Ok = 0,
        /// <summary>Opening, positioning, sizing or reading a file failed.</summary>
        IoError = 1,
        /// <summary>A Shooter hash of 8192 bytes or less without a fallback name.</summary>
        TooSmall = 2,
        /// <summary>A null pointer, a negative size, or ranges that do not fit.</summary>
        InvalidArgument = 3,
        /// <summary>A string is not well-formed UTF-8 (for a .NET string: a lone surrogate).</summary>
        InvalidUtf8 = 4,
        /// <summary>A heap allocation failed.</summary>
        NoMemory = 5,
        /// <summary>The result does not fit into the caller's buffer.</summary>
        BufferTooSmall = 6,
    }

    /// <summary>A call into the library failed: its status, and its message
    /// as <see cref="Exception.Message"/> (e.g. IoError, "cannot open file").</summary>
    public sealed class KelhashException : Exception
    {
        public KelhashException(KelhashStatus status, string message) : base(message)
        {
            Status = status;
        }

        /// <summary>A failure caused by another exception, e.g. IoError "read error"
        /// with the caller's stream or reader exception as InnerException.</summary>
        public KelhashException(KelhashStatus status, string message, Exception innerException)
            : base(message, innerException)
        {
            Status = status;
        }

        public KelhashStatus Status { get; private set; }
    }

    internal static class Errors
    {
        // Every failed read: IoError "read error", the cause inside. A
        // fingerprint of bytes that were not there would name another file.
        internal static KelhashException ReadError(Exception cause)
        {
            return new KelhashException(KelhashStatus.IoError, "read error", cause);
        }

        // The cause of a read that came back with another number of bytes
        // than asked ("null" for a reader that returned no array at all).
        internal static Exception Mismatch(int asked, long offset, long got, string gotText = null)
        {
            string text = asked + " bytes asked at offset " + offset + ", " + (gotText ?? got.ToString()) + " returned";
            if (got < asked)
            {
                return new EndOfStreamException("short read: " + text);
            }
            return new IOException("long read: " + text);
        }

        internal static void NotNull(object value, string name)
        {
            if (value == null)
            {
                throw new ArgumentNullException(name);
            }
        }

        // A size is refused before anything is read: no file has a negative one.
        internal static void NotNegative(long size, string name, string what)
        {
            if (size < 0)
            {
                throw new ArgumentOutOfRangeException(name, size, what + " is negative");
            }
        }
    }
}
