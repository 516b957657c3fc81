import { describe, expect, it } from 'vitest';
import { isServerAddress } from '../src/serverAddress';

const longAddress = (length) => {
  const prefix = 'https://example.com/';
  return prefix + 'a'.repeat(length - prefix.length);
};

describe('isServerAddress', () => {
  it.each([
    ['https with an IPv4 host and port 8443', 'https://10.20.30.40:8443', true],
    ['a domain with path, query and fragment', 'http://tracker.example.com/zorvik/?a=1#top', true],
    ['the ftp scheme, upper case', 'FTP://files.example.org', true],
    ['no scheme at all', 'tracker.example.com:8080/zorvik', true],
    ['a bracketed IPv6 host with port', 'https://[2001:db8::1]:443', true],
    ['user information', 'https://user:secret@example.com', true],
    ['the highest port', 'https://example.com:65535', true],
    ['2082 characters', longAddress(2082), true],
    ['an IDN top-level domain', 'https://example.xn--p1ai', true],

    ['the empty text', '', false],
    ['a space', 'https://exa mple.com', false],
    ['localhost', 'https://localhost', false],
    ['localhost with a port', 'http://localhost:8080', false],
    ['a host ending in a dot', 'https://example.com.', false],
    ['a host with an underscore', 'https://my_host.example.com', false],
    ['port 0', 'https://example.com:0', false],
    ['port 65536', 'https://example.com:65536', false],
    ['a port that is not all digits', 'https://example.com:80a', false],
    ['the file scheme', 'file:///etc/passwd', false],
    ['the javascript scheme', 'javascript:alert(1)', false],
    ['mailto', 'mailto:someone@example.com', false],
    ['2083 characters', longAddress(2083), false],
    ['a protocol-relative address', '//example.com', false],
    ['a scheme without "//"', 'http:example.com', false],
    ['a scheme without "//" and "://" in the query', 'http:example.com?next=://', false],
    ['user information starting with ":"', 'https://:secret@example.com', false],
    ['an IPv4 part with a leading zero', 'https://10.020.30.40', false],
    ['an all-digit top-level domain', 'https://example.123', false],
    ['a label starting with "-"', 'https://-example.com', false],
    ['a label of 64 characters', `https://${'a'.repeat(64)}.com`, false],
    ['a full-width character', 'https://exａmple.com', false],
    ['a zero-width space in the top-level domain', 'https://example.co\u200bm', false],
  ])('%s', (_name, address, expected) => {
    expect(isServerAddress(address)).toBe(expected);
  });
});
