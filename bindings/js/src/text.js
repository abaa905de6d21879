// Text in and out: the caller's strings as the library's UTF-8, and text of
// a server's or a URL's made safe to put into a message.

import { describe } from './errors.js';

const encoder = new TextEncoder();
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/**
 * Text as the library's NUL-terminated UTF-8 (without the NUL). TextEncoder
 * would turn a lone surrogate into U+FFFD and so hash some other text;
 * encoded one code unit at a time instead, it reaches the library as what
 * it is, a sequence that is not UTF-8, and the library rejects it.
 * @param {unknown} text
 * @param {string} what  the argument's name, for the TypeError
 * @returns {Uint8Array}
 */
export function utf8(text, what) {
  if (typeof text !== 'string') throw new TypeError(`${what} must be a string, not ${describe(text)}`);
  // The library's strings end at the first NUL; a name cut there would hash
  // as a different name.
  if (text.includes('\0')) throw new TypeError(`${what} must not contain NUL characters`);
  if (!LONE_SURROGATE.test(text)) return encoder.encode(text);
  /** @type {number[]} */
  const out = [];
  for (let i = 0; i < text.length; i++) {
    let c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
        i++;
      }
    }
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return Uint8Array.from(out);
}

// C0 controls, DEL and C1 controls: what a terminal may take as a command.
const CONTROL = /[\x00-\x1f\x7f-\x9f]/g;
const hex = (/** @type {number} */ b) => `\\x${b.toString(16).padStart(2, '0')}`;

/**
 * A header value as fetch gives it, one character per byte received, shown
 * as the bytes it was: UTF-8 as its characters, every control character
 * and every byte that is not UTF-8 as \xHH.
 * @param {string} value
 */
export function shownHeader(value) {
  const bytes = Uint8Array.from(value, (c) => c.charCodeAt(0) & 0xff);
  let out = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i];
    const n = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    let text = null;
    if (n > 0 && i + n <= bytes.length) {
      try {
        text = new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(i, i + n));
      } catch {
        text = null;
      }
    }
    if (text === null) {
      out += hex(b);
      i++;
    } else {
      out += text;
      i += n;
    }
  }
  return out.replace(CONTROL, (c) => hex(c.charCodeAt(0)));
}

/**
 * A URL as typed, which may not parse, with its password replaced by ***.
 * @param {string} text
 */
export function redactedText(text) {
  return text.replace(/^([a-z][a-z0-9+.-]*:\/\/[^/?#@]*?:)[^/?#]*@/i, '$1***@');
}
