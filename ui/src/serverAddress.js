import isURL from 'validator/es/lib/isURL';

// Every option is spelled out, defaults included, so that a change of
// validator's defaults cannot quietly change which addresses pass.
const URL_OPTIONS = {
  protocols: ['http', 'https', 'ftp'],
  require_protocol: false,
  require_valid_protocol: true,
  allow_protocol_relative_urls: false,
  require_host: true,
  require_port: false,
  require_tld: true,
  allow_numeric_tld: false,
  allow_wildcard: false,
  allow_underscores: false,
  allow_trailing_dot: false,
  ignore_max_length: false,
  allow_fragments: true,
  allow_query_components: true,
  disallow_auth: false,
  validate_length: true,
  // Shorter than 2083 characters, the old limit of the Windows address bar.
  max_allowed_length: 2082,
};

// validator reads a scheme up to the first ":" ("http:example.com" has the
// scheme http), accepts user information that begins with ":", and lets the
// zero-width space (U+200B, not whitespace to JavaScript) into a top-level
// domain. We keep the stricter rules: a scheme counts only when "://" follows
// it (an address without one is read as host, port and path), user
// information needs a user name before any ":", and no top-level domain
// holds U+200B. All of them look only at what comes before "?" and "#".
function passesStricterRules(text) {
  const address = text.split('#', 1)[0].split('?', 1)[0];
  const separator = address.indexOf('://');
  if (separator < 0 && !isURL(`http://${address}`, { ...URL_OPTIONS, validate_length: false })) {
    return false;
  }
  const authority = address.slice(separator < 0 ? 0 : separator + 3).split('/', 1)[0];
  if (authority.includes('@') && authority.startsWith(':')) return false;
  const host = authority.slice(authority.indexOf('@') + 1).split(':', 1)[0];
  return !host.slice(host.lastIndexOf('.') + 1).includes('\u200b');
}

// True when the text is a server address the sign-in form accepts: http,
// https or ftp, or no scheme at all, and a host that is an IP address or a
// domain name with a top-level domain (so not localhost).
export function isServerAddress(text) {
  return isURL(text, URL_OPTIONS) && passesStricterRules(text);
}
