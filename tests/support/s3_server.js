// An S3-compatible store on loopback for the publishing tests and benchmark: s3rver (from npm,
// found through NODE_PATH) with a proxy in front of it that every client talks to.
//
// s3rver takes any signature. The proxy, given --access-key/--secret/--region, recomputes each
// request's Signature Version 4 from the request itself and refuses a wrong one the way S3 does
// (403 with an XML error), and refuses a body whose SHA-256 is not the signed
// x-amz-content-sha256. It also answers AbortMultipartUpload, which s3rver lacks, by removing
// the upload's parts from s3rver's folder. Without credentials it only forwards and counts,
// streaming each body through.
//
// Every request is logged to --log, one JSON object a line, in the order things happened. A
// request's "end" line is written before the last byte of its answer goes out, so a client that
// has its whole answer finds the line already there:
//   {"event":"start","method":"PUT","path":"/bucket/key","query":"partNumber=2&uploadId=..."}
//   {"event":"end",...,"status":200,"headerBytes":312,"bodyBytes":16777216}
//   {"event":"held",...}   a part held by --hold-part: never answered
// With keys, --hold-part N holds every UploadPart with partNumber >= N, and --fail-part N
// answers the part numbered N with 500 InternalError each time it comes. --public-read yes lets
// a GET or HEAD without an Authorization header through unchecked, as a bucket whose objects
// anyone may read serves launchers, while every signed request is still checked.
//
// With keys, a DeleteObjects request (POST /bucket?delete) must carry the Content-MD5 of its
// body, as S3 demands, and its "end" line lists the keys it named ("deleteKeys"). With
// --refuse-delete TEXT, every key of one that contains TEXT stays and is answered as an
// AccessDenied <Error> entry; the other keys are removed.
//
// Prints {"s3rver":PORT,"proxy":PORT} on one line once both listen, and runs until killed.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const S3rver = require('s3rver');

function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error('bad argument ' + argv[i]);
    options[argv[i].slice(2)] = argv[i + 1];
  }
  for (const required of ['data', 'bucket', 'log'])
    if (!options[required]) throw new Error('--' + required + ' is needed');
  return options;
}

const options = parseArguments(process.argv.slice(2));
const verifying = options['access-key'] !== undefined;
const holdPart = options['hold-part'] ? Number(options['hold-part']) : Infinity;
const failPart = options['fail-part'] ? Number(options['fail-part']) : -1;
const publicRead = options['public-read'] === 'yes';
const refuseDelete = options['refuse-delete'];

function log(entry) {
  fs.appendFileSync(options.log, JSON.stringify(entry) + '\n');
}

function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data).digest();
}

// RFC 3986 unreserved characters stay; every other byte becomes %XX, upper case.
function uriEncode(text, keepSlash) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-._~]/.test(c) || (keepSlash && c === '/')) out += c;
    else out += '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function canonicalQuery(query) {
  if (!query) return '';
  return query
    .split('&')
    .filter(pair => pair.length > 0)
    .map(pair => {
      const equals = pair.indexOf('=');
      const name = equals < 0 ? pair : pair.slice(0, equals);
      const value = equals < 0 ? '' : pair.slice(equals + 1);
      return [uriEncode(decodeURIComponent(name), false), uriEncode(decodeURIComponent(value), false)];
    })
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([name, value]) => name + '=' + value)
    .join('&');
}

// Every value of a header as sent, joined with commas, spaces trimmed and runs of them folded.
function headerValue(rawHeaders, name) {
  const values = [];
  for (let i = 0; i < rawHeaders.length; i += 2)
    if (rawHeaders[i].toLowerCase() === name) values.push(rawHeaders[i + 1].trim().replace(/\s+/g, ' '));
  return values.length ? values.join(',') : undefined;
}

class Refusal {
  constructor(status, code, message) {
    this.status = status;
    this.code = code;
    this.message = message;
  }
}

// Checks the Authorization header against the request; returns the signed payload hash.
function verifySignature(req, pathname, query) {
  const authorization = req.headers.authorization;
  if (!authorization) throw new Refusal(403, 'AccessDenied', 'Anonymous requests are not allowed here.');
  const match = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})$/.exec(
    authorization,
  );
  if (!match) throw new Refusal(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  const [, accessKey, day, region, signedHeaderList, signature] = match;
  if (accessKey !== options['access-key'])
    throw new Refusal(403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
  if (region !== options.region)
    throw new Refusal(400, 'AuthorizationHeaderMalformed', `the region '${region}' is wrong; expecting '${options.region}'`);

  const signedHeaders = signedHeaderList.split(';');
  for (const needed of ['host', 'x-amz-date', 'x-amz-content-sha256'])
    if (!signedHeaders.includes(needed))
      throw new Refusal(400, 'AuthorizationHeaderMalformed', `${needed} must be a signed header`);
  if (options.token !== undefined) {
    if (!signedHeaders.includes('x-amz-security-token') || req.headers['x-amz-security-token'] !== options.token)
      throw new Refusal(403, 'InvalidToken', 'The provided token is malformed or otherwise invalid.');
  }
  const payloadHash = req.headers['x-amz-content-sha256'];
  if (!/^([0-9a-f]{64}|UNSIGNED-PAYLOAD)$/.test(payloadHash || ''))
    throw new Refusal(400, 'InvalidArgument', 'x-amz-content-sha256 must be the SHA-256 of the payload');

  const amzDate = req.headers['x-amz-date'] || '';
  const when = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(amzDate);
  if (!when || amzDate.slice(0, 8) !== day)
    throw new Refusal(403, 'AccessDenied', 'x-amz-date is missing or disagrees with the credential scope');
  const sent = Date.UTC(+when[1], +when[2] - 1, +when[3], +when[4], +when[5], +when[6]);
  if (Math.abs(Date.now() - sent) > 15 * 60 * 1000)
    throw new Refusal(403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.');

  const canonicalHeaders = signedHeaders.map(name => {
    const value = headerValue(req.rawHeaders, name);
    if (value === undefined) throw new Refusal(403, 'AccessDenied', `signed header ${name} was not sent`);
    return name + ':' + value + '\n';
  });
  const canonicalUri = pathname
    .split('/')
    .map(segment => uriEncode(decodeURIComponent(segment), false))
    .join('/');
  const canonicalRequest = [
    req.method,
    canonicalUri,
    canonicalQuery(query),
    canonicalHeaders.join(''),
    signedHeaderList,
    payloadHash,
  ].join('\n');
  const scope = `${day}/${region}/s3/aws4_request`;
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256Hex(canonicalRequest)].join('\n');
  let key = hmac('AWS4' + options.secret, day);
  key = hmac(key, region);
  key = hmac(key, 's3');
  key = hmac(key, 'aws4_request');
  const expected = hmac(key, stringToSign).toString('hex');
  if (expected !== signature)
    throw new Refusal(
      403,
      'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
    );
  return payloadHash;
}

function xmlEscape(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function xmlUnescape(text) {
  return text
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&amp;/g, '&');
}

// The keys a DeleteObjects body names, after checking its Content-MD5.
function deleteKeysOf(req, body) {
  const md5 = req.headers['content-md5'];
  if (md5 === undefined)
    throw new Refusal(400, 'InvalidRequest', 'Missing required header for this request: Content-MD5');
  if (md5 !== crypto.createHash('md5').update(body).digest('base64'))
    throw new Refusal(400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
  return [...body.toString('utf8').matchAll(/<Key>([^<]*)<\/Key>/g)].map(match => xmlUnescape(match[1]));
}

// A DeleteObjects request, answered here as a quiet one is: only the keys that stayed are named.
// s3rver removes all the keys of one at once, and the emptied folders they leave race each
// other (one key's rmdir finds the folder another already removed, and the request fails with
// 500), so its keys go to s3rver as plain DELETEs, one after another. Keys --refuse-delete
// names stay, answered as AccessDenied.
function deleteObjects(bucket, keys, res, finished, s3rverPort) {
  const errors = [];
  const answer = () => {
    const body =
      '<?xml version="1.0" encoding="UTF-8"?>\n<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
      errors
        .map(([key, code, message]) => `<Error><Key>${xmlEscape(key)}</Key><Code>${code}</Code><Message>${message}</Message></Error>`)
        .join('') +
      '</DeleteResult>';
    finished(200);
    res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };
  const next = index => {
    if (index === keys.length) return answer();
    const key = keys[index];
    if (refuseDelete !== undefined && key.includes(refuseDelete)) {
      errors.push([key, 'AccessDenied', 'Access Denied']);
      return next(index + 1);
    }
    const objectPath = '/' + bucket + '/' + key.split('/').map(encodeURIComponent).join('/');
    const upstream = http.request({ host: '127.0.0.1', port: s3rverPort, method: 'DELETE', path: objectPath }, reply => {
      reply.resume();
      reply.on('end', () => {
        if (reply.statusCode >= 300) errors.push([key, 'InternalError', 'We encountered an internal error. Please try again.']);
        next(index + 1);
      });
    });
    upstream.on('error', () => {
      errors.push([key, 'InternalError', 'the store did not answer']);
      next(index + 1);
    });
    upstream.end();
  };
  next(0);
}

function sendError(res, refusal) {
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${refusal.code}</Code><Message>${refusal.message}</Message></Error>`;
  res.writeHead(refusal.status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function headerBytes(req) {
  let bytes = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`.length + 2;
  for (let i = 0; i < req.rawHeaders.length; i += 2)
    bytes += req.rawHeaders[i].length + 2 + Buffer.byteLength(req.rawHeaders[i + 1]) + 2;
  return bytes;
}

function forwardedHeaders(req) {
  const headers = {};
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    const name = req.rawHeaders[i].toLowerCase();
    if (!['authorization', 'expect', 'connection'].includes(name)) headers[name] = req.rawHeaders[i + 1];
  }
  return headers;
}

// Sends s3rver's answer on to the client, holding back its latest piece until the whole answer
// has come, so that `finished` runs before the client can have all of it.
function relay(answer, res, finished) {
  res.writeHead(answer.statusCode, answer.headers);
  let last = null;
  answer.on('data', chunk => {
    if (last && !res.write(last)) {
      answer.pause();
      res.once('drain', () => answer.resume());
    }
    last = chunk;
  });
  answer.on('end', () => {
    finished(answer.statusCode);
    res.end(last || undefined);
  });
}

// Without keys to check, bodies go straight through as they arrive, and are only counted: the
// benchmark's clients are then measured with as little in their way as can be.
function streamThrough(req, res, entry, s3rverPort) {
  let bodyBytes = 0;
  req.on('data', chunk => (bodyBytes += chunk.length));
  const upstream = http.request(
    { host: '127.0.0.1', port: s3rverPort, method: req.method, path: req.url, headers: forwardedHeaders(req) },
    answer =>
      relay(answer, res, status =>
        log({ event: 'end', ...entry, status, headerBytes: headerBytes(req), bodyBytes }),
      ),
  );
  upstream.on('error', () => {
    sendError(res, new Refusal(502, 'InternalError', 'the store did not answer'));
  });
  req.pipe(upstream);
}

function serve(s3rverPort) {
  return http.createServer((req, res) => {
    const questionMark = req.url.indexOf('?');
    const pathname = questionMark < 0 ? req.url : req.url.slice(0, questionMark);
    const query = questionMark < 0 ? '' : req.url.slice(questionMark + 1);
    const params = new URLSearchParams(query);
    const entry = { method: req.method, path: decodeURIComponent(pathname), query };
    log({ event: 'start', ...entry });

    const anonymousRead = (req.method === 'GET' || req.method === 'HEAD') && !req.headers.authorization;
    if (!verifying || (publicRead && anonymousRead)) {
      streamThrough(req, res, entry, s3rverPort);
      return;
    }
    const chunks = [];
    req.on('data', chunk => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      let deleteKeys;
      const finished = status =>
        log({
          event: 'end',
          ...entry,
          status,
          headerBytes: headerBytes(req),
          bodyBytes: body.length,
          ...(deleteKeys ? { deleteKeys } : {}),
        });
      try {
        if (verifying) {
          const payloadHash = verifySignature(req, pathname, query);
          if (payloadHash !== 'UNSIGNED-PAYLOAD' && payloadHash !== sha256Hex(body))
            throw new Refusal(400, 'XAmzContentSHA256Mismatch', "The provided 'x-amz-content-sha256' header does not match what was computed.");
        }
        if (req.method === 'POST' && params.has('delete')) {
          deleteKeys = deleteKeysOf(req, body);
          deleteObjects(pathname.split('/')[1], deleteKeys, res, finished, s3rverPort);
          return;
        }
        const partNumber = params.has('partNumber') ? Number(params.get('partNumber')) : undefined;
        if (req.method === 'PUT' && partNumber !== undefined && partNumber >= holdPart) {
          log({ event: 'held', ...entry });
          return; // the client gives up or is killed; nothing is answered
        }
        if (req.method === 'PUT' && partNumber === failPart)
          throw new Refusal(500, 'InternalError', 'We encountered an internal error. Please try again.');
        if (req.method === 'DELETE' && params.has('uploadId')) {
          const uploads = path.join(options.data, options.bucket, '._S3rver_uploads', params.get('uploadId'));
          if (!fs.existsSync(uploads))
            throw new Refusal(404, 'NoSuchUpload', 'The specified upload does not exist.');
          fs.rmSync(uploads, { recursive: true, force: true });
          finished(204);
          res.writeHead(204);
          res.end();
          return;
        }
      } catch (error) {
        if (!(error instanceof Refusal)) throw error;
        finished(error.status);
        sendError(res, error);
        return;
      }

      const headers = forwardedHeaders(req);
      delete headers['transfer-encoding'];
      headers['content-length'] = body.length;
      const upstream = http.request(
        { host: '127.0.0.1', port: s3rverPort, method: req.method, path: req.url, headers },
        answer => relay(answer, res, finished),
      );
      upstream.on('error', () => {
        finished(502);
        sendError(res, new Refusal(502, 'InternalError', 'the store did not answer'));
      });
      upstream.end(body);
    });
  });
}

async function main() {
  fs.mkdirSync(options.data, { recursive: true });
  const store = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: options.data,
    configureBuckets: [{ name: options.bucket }],
  });
  const { port: s3rverPort } = await store.run();
  const proxy = serve(s3rverPort);
  proxy.keepAliveTimeout = 60000;
  await new Promise(resolve => proxy.listen(0, '127.0.0.1', resolve));
  process.stdout.write(JSON.stringify({ s3rver: s3rverPort, proxy: proxy.address().port }) + '\n');
}

main().catch(error => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
