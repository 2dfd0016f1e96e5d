// The web interface of a GraphQL-dialect server: login form, DoLogin, the
// dashboard, and the media uploader (session, tus, complete, recent).
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import {
  sendJson,
  sendHtml,
  redirect,
  redirectBare,
  notFoundHtml,
  escapeHtml,
  parseCookies,
  userDirName,
  dirUsage,
  displaySize,
  uploaderDate,
  httpDate,
  moveFile,
  fileFacts,
  noteSecret,
} from './util.js';
import { phpIntval } from './text.js';

const COOKIE = 'collectiveaccess';
const LOGIN_PATH = '/index.php/system/auth/login';
const UPLOADER = '/index.php/batch/MediaUploader';
const TUS_PATH = `${UPLOADER}/tus`;
const RECENT_LIMIT = 9; // sessions listed by recent

// The tus server behind the uploader reads a PATCH body in blocks of this
// size, checking the offset after each one, and keeps an upload for a day.
const TUS_BLOCK = 8192;
const TUS_LIFETIME_MS = 86400 * 1000;
const TUS_CONTENT_TYPE = 'application/offset+octet-stream';
// Headers on every tus answer.
const TUS_HEADERS = { 'X-Content-Type-Options': 'nosniff', 'Tus-Resumable': '1.0.0' };

// The page Apache answers when a request body is over its limit.
const TOO_LARGE_PAGE = `<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<html><head>
<title>413 Request Entity Too Large</title>
</head><body>
<h1>Request Entity Too Large</h1>
The requested resource does not allow request data with PATCH requests, or the amount of data provided in
the request exceeds the capacity limit.
<hr>
<address>Apache/2.4.62 (Debian) Server</address>
</body></html>
`;

function loginPage(session, message) {
  const notice = message ? `<div class="notificationMessage">${escapeHtml(message)}</div>\n` : '';
  return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>CollectiveAccess : Login</title>
</head>
<body>
<div id="loginBox">
<div id="systemTitle">CollectiveAccess</div>
${notice}<form action="/index.php/system/Auth/DoLogin" method="post" id="login">
<input type='hidden' name='csrfToken' value='${session.csrf}'/>
<div class="loginFormElement">User name:<br/><input name="username" value="" size="20" type="text" autocomplete="username"/></div>
<div class="loginFormElement">Password:<br/><input name="password" value="" size="20" type="password" autocomplete="current-password"/></div>
<input type="hidden" name="_formName" value="login"/>
<input type="hidden" name="redirect" value=""/>
<button type="submit">Login</button>
</form>
</div>
</body>
</html>
`;
}

function dashboardPage(user) {
  return `<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>CollectiveAccess</title></head>
<body>
<div id="topNavContainer">Logged in as ${escapeHtml(user)}</div>
<div id="mainContent"><h1>Dashboard</h1></div>
</body>
</html>
`;
}

function uploaderPage() {
  return `<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>CollectiveAccess : Media uploader</title></head>
<body>
<div id="mediaUploaderUI"></div>
</body>
</html>
`;
}

function uploaderDisabledPage() {
  return `<!DOCTYPE html>
<html>
<head><title>CollectiveAccess error</title></head>
<body>
<div class="content">
<h1>CollectiveAccess error</h1>
<div class="errorDescription">Media uploader is not enabled</div>
</div>
</body>
</html>
`;
}

export class WebInterface {
  constructor(state, { tls }) {
    this.state = state;
    this.tls = tls;
    // Uploads in progress are written here, then moved to the user's directory once complete.
    this.tusDir = fs.mkdtempSync(path.join(state.options.tmpRoot, 'tus-'));
  }

  // Removes the data of unfinished uploads, which a reset forgets.
  reset() {
    for (const name of fs.readdirSync(this.tusDir))
      fs.rmSync(path.join(this.tusDir, name), { force: true });
  }

  // ---- sessions ----

  // The live session of the request's cookie (see State.webSession), or null.
  sessionOf(req) {
    return this.state.webSession(parseCookies(req.headers.cookie)[COOKIE]);
  }

  cookieHeader(session) {
    return `${COOKIE}=${session.id}; path=/; HttpOnly${this.tls ? '; secure' : ''}`;
  }

  userDir(user) {
    return path.join(this.state.options.mediaDir, `~${userDirName(user)}`);
  }

  // ---- routing ----

  async handle(req, res, urlPath, query, body) {
    if (urlPath === LOGIN_PATH && (req.method === 'GET' || req.method === 'HEAD'))
      return this.loginForm(req, res);
    if (urlPath === '/index.php/system/Auth/DoLogin' && req.method === 'POST')
      return this.doLogin(req, res, body);
    if (urlPath === '/index.php/system/auth/logout' || urlPath === '/index.php/system/Auth/logout')
      return this.logout(req, res);
    if (urlPath === '/index.php/' || urlPath === '/index.php' || urlPath === '/')
      return this.dashboard(req, res);
    if (/^\/index\.php\/editor\/objects\/ObjectEditor\/Edit\/object_id\/\d+$/.test(urlPath))
      return this.editor(req, res, urlPath);
    if (urlPath.startsWith(`${UPLOADER}/`) && req.method === 'POST') {
      const action = urlPath.slice(UPLOADER.length + 1);
      if (['session', 'complete', 'recent'].includes(action))
        return this.uploaderAction(action, req, res, query);
    }
    return notFoundHtml(res, urlPath);
  }

  loginForm(req, res) {
    let session = this.sessionOf(req);
    const headers = {};
    if (!session) {
      session = this.state.newWebSession();
      headers['Set-Cookie'] = this.cookieHeader(session);
    }
    sendHtml(res, 200, loginPage(session), headers);
  }

  doLogin(req, res, body) {
    const form = new URLSearchParams(body.toString('utf8'));
    const session = this.sessionOf(req);
    const { user, password } = this.state.options;
    if (!session || form.get('csrfToken') !== session.csrf) {
      const s = session || this.state.newWebSession();
      return sendHtml(
        res,
        200,
        loginPage(s, 'Invalid CSRF token'),
        session ? {} : { 'Set-Cookie': this.cookieHeader(s) },
      );
    }
    noteSecret(form.get('password'));
    if (form.get('username') !== user || form.get('password') !== password) {
      session.user = null;
      return sendHtml(res, 200, loginPage(session, 'Login failed'));
    }
    session.user = user;
    const target = form.get('redirect');
    redirect(
      res,
      target && target.startsWith('/') && !target.startsWith('//') ? target : '/index.php/',
    );
  }

  logout(req, res) {
    const session = this.sessionOf(req);
    if (session) session.user = null;
    redirect(res, LOGIN_PATH);
  }

  dashboard(req, res) {
    const session = this.sessionOf(req);
    if (!session || !session.user) return redirect(res, LOGIN_PATH);
    sendHtml(res, 200, dashboardPage(session.user));
  }

  editor(req, res, urlPath) {
    const session = this.sessionOf(req);
    if (!session || !session.user) return redirect(res, LOGIN_PATH);
    const id = Number(urlPath.split('/').pop());
    const obj = this.state.objectById(id);
    if (!obj)
      return sendHtml(
        res,
        200,
        '<!DOCTYPE html><html><head><title>CollectiveAccess error</title></head><body><h1>CollectiveAccess error</h1><p>Object does not exist</p></body></html>\n',
      );
    sendHtml(
      res,
      200,
      `<!DOCTYPE html><html><head><title>CollectiveAccess : ${escapeHtml(obj.idno)}</title></head><body><h1>${escapeHtml(obj.label ?? '')}</h1><p>Identifier: ${escapeHtml(obj.idno)}</p></body></html>\n`,
    );
  }

  // Media uploader actions answer XMLHttpRequests of a logged-in user only;
  // anything else is sent to the login page, without a body.
  uploaderGuard(req, res) {
    const session = this.sessionOf(req);
    if (!session || !session.user || !req.headers['x-requested-with']) {
      redirectBare(res, LOGIN_PATH);
      return null;
    }
    if (!this.state.config.uploader_enabled) {
      sendHtml(res, 200, uploaderDisabledPage());
      return null;
    }
    return session;
  }

  uploaderAction(action, req, res, query) {
    const session = this.uploaderGuard(req, res);
    if (!session) return;
    const params = new URLSearchParams(query);
    const user = session.user;
    if (action === 'session') {
      // Both are read as PHP integers.
      const n = Number(phpIntval(params.get('n') ?? ''));
      const size = Number(phpIntval(params.get('size') ?? ''));
      const errors = [];
      if (n < 1) errors.push('Invalid file count');
      if (size < 1) errors.push('Invalid size');
      if (errors.length) return sendJson(res, 200, { ok: 0, errors });
      const key = noteSecret(crypto.randomUUID());
      const usage = dirUsage(this.userDir(user));
      this.state.uploadSessions.push({
        key,
        user,
        n,
        size,
        created_on: uploaderDate(new Date(this.state.now())),
        created_at: this.state.now(),
        completed_on: null,
        files: {},
      });
      return sendJson(res, 200, {
        ok: 1,
        key,
        storageUsage: usage.bytes,
        storageUsageDisplay: displaySize(usage.bytes),
        fileCount: usage.files,
        storageAvailable: null,
        storageAvailableDisplay: null,
        maxFileSize: this.state.config.upload_max_size || null,
      });
    }
    if (action === 'complete') {
      const s = this.state.uploadSessions.find(
        (x) => x.key === params.get('key') && x.user === user,
      );
      if (!s) return sendJson(res, 200, { ok: 0, errors: ['Invalid session key'] });
      s.completed_on = uploaderDate(new Date(this.state.now()));
      return sendJson(res, 200, { ok: 1, completed_on: s.completed_on });
    }
    // recent: this user's nine most recent sessions, most recent first (the real controller
    // asks its upload manager for `limit => 9`)
    const recent = this.state.uploadSessions
      .map((s, i) => ({ s, i }))
      .filter(({ s }) => s.user === user)
      .sort((a, b) => b.s.created_at - a.s.created_at || b.i - a.i)
      .slice(0, RECENT_LIMIT)
      .map(({ s }) => ({
        session_key: s.key,
        created_on: s.created_on,
        completed_on: s.completed_on,
        status: s.completed_on ? 'COMPLETED' : 'IN_PROGRESS',
        num_files: Object.keys(s.files).length,
        total_bytes: Object.values(s.files).reduce((n, f) => n + f.total_bytes, 0),
        files: Object.fromEntries(
          Object.entries(s.files).map(([name, f]) => [
            name,
            {
              filename: f.filename,
              bytes_received: f.bytes_received,
              total_bytes: f.total_bytes,
              progress:
                f.total_bytes > 0
                  ? Math.min(100, Math.floor((100 * f.bytes_received) / f.total_bytes))
                  : 100,
              complete: f.complete,
            },
          ]),
        ),
      }));
    return sendJson(res, 200, { ok: 0, recent });
  }

  // ---- tus ----

  // Whether a request goes to the tus endpoint, which reads its body itself.
  isTus(urlPath) {
    return urlPath === TUS_PATH || urlPath.startsWith(`${TUS_PATH}/`);
  }

  // Answers a tus request the way the uploader's tus server does. `body.read(onChunk)`
  // hands over the request body piece by piece and resolves {complete} at its end
  // (complete is false when the connection was cut). Resolves the answer,
  // {status, headers, body}, once the body has been read.
  async tus(req, urlPath, body) {
    const drain = () => body.read(() => {});
    const answer = (status, headers = {}, text = '') => ({
      status,
      headers: { ...TUS_HEADERS, ...headers },
      body: text,
    });

    // The web server refuses a body over its limit before the application sees it.
    const declared = Number(req.headers['content-length']);
    if (req.method === 'PATCH' && declared > this.state.config.patch_max_size) {
      await drain();
      return {
        status: 413,
        headers: { 'Content-Type': 'text/html; charset=iso-8859-1', Connection: 'close' },
        body: TOO_LARGE_PAGE,
      };
    }
    const session = this.sessionOf(req);
    if (!session || !session.user) {
      await drain();
      return {
        status: 302,
        headers: { 'Content-Type': 'text/html; charset=UTF-8', Location: LOGIN_PATH },
        body: '',
      };
    }
    if (!this.state.config.uploader_enabled) {
      await drain();
      return {
        status: 200,
        headers: { 'Content-Type': 'text/html; charset=UTF-8' },
        body: uploaderDisabledPage(),
      };
    }
    if (req.method === 'OPTIONS') {
      await drain();
      return answer(200, {
        Allow: 'GET,POST,PATCH,DELETE,HEAD,OPTIONS',
        'Tus-Version': '1.0.0',
        'Tus-Extension': 'creation,termination,checksum,expiration,concatenation',
      });
    }
    const key = req.headers['x-session-key'];
    // Without the key, a look at an upload gets the uploader's page.
    if (key === undefined && (req.method === 'HEAD' || req.method === 'GET')) {
      await drain();
      return {
        status: 200,
        headers: { 'Content-Type': 'text/html; charset=UTF-8' },
        body: uploaderPage(),
      };
    }
    const uploadSession = this.state.uploadSessions.find(
      (s) => s.key === key && s.user === session.user,
    );
    if (!uploadSession) {
      await drain();
      return answer(
        401,
        { 'Content-Type': 'application/json' },
        JSON.stringify({
          error: `Invalid session key: ${key ?? ''}`,
          global: true,
          state: 'quota',
        }),
      );
    }
    const version = req.headers['tus-resumable'];
    if (version !== undefined && version !== '1.0.0') {
      await drain();
      return answer(412, { 'Tus-Version': '1.0.0' });
    }
    const id = urlPath === TUS_PATH ? null : urlPath.slice(TUS_PATH.length + 1);
    switch (req.method) {
      case 'POST':
        await drain();
        return this.tusCreate(req, session, uploadSession, answer);
      case 'HEAD':
      case 'GET': {
        await drain();
        const upload = this.liveUpload(id);
        if (!upload) return answer(404);
        return answer(200, {
          'Upload-Length': String(upload.length),
          'Upload-Offset': String(upload.offset),
          'Cache-Control': 'no-store',
        });
      }
      case 'PATCH':
        return this.tusPatch(req, id, body, answer);
      case 'DELETE': {
        await drain();
        const upload = this.liveUpload(id);
        if (!upload) return answer(404);
        this.state.tusUploads.delete(upload.id);
        if (!fs.existsSync(upload.file)) return answer(410);
        fs.rmSync(upload.file, { force: true });
        return answer(204, { 'Tus-Extension': 'termination' });
      }
      default:
        await drain();
        return answer(405);
    }
  }

  // An upload known by that id and not expired (on the simulated clock), or null.
  liveUpload(id) {
    const upload = id ? this.state.tusUploads.get(id) : null;
    return upload && this.state.now() < upload.expires_at ? upload : null;
  }

  tusCreate(req, session, uploadSession, answer) {
    const metadata = parseUploadMetadata(req.headers['upload-metadata']);
    const metaName = metadata.name || metadata.filename;
    const stored = storedNameFrom(metaName);
    if (!stored) return answer(400);
    const lengthText = req.headers['upload-length'];
    if (typeof lengthText !== 'string' || !/^\d+$/.test(lengthText)) return answer(400);
    const length = Number(lengthText);
    const max = this.state.config.upload_max_size;
    if (max > 0 && length > max) return answer(413);
    const id = crypto.randomUUID();
    const now = this.state.now();
    // Expiry dates are kept to the second, as they travel in HTTP dates.
    const expires = Math.floor((now + TUS_LIFETIME_MS) / 1000) * 1000;
    this.state.tusUploads.set(id, {
      id,
      session_key: uploadSession.key,
      user: session.user,
      stored_name: stored,
      metadata_filename: metaName,
      metadata_session_key: metadata.sessionKey ?? null,
      length,
      offset: 0,
      bytes_received: 0,
      patches: 0,
      created_at: now,
      expires_at: expires,
      complete: false,
      ruined: false,
      file: path.join(this.tusDir, id),
    });
    const scheme = this.tls ? 'https' : 'http';
    const location =
      this.state.config.tus_location === 'relative'
        ? `${TUS_PATH}/${id}`
        : `${scheme}://${req.headers.host || `${this.state.options.host}:${this.state.options.port}`}${TUS_PATH}/${id}`;
    return answer(201, { Location: location, 'Upload-Expires': httpDate(expires) });
  }

  // A PATCH appends its body to the upload in blocks, as the tus server does:
  // after each block the offset is compared with the length, and the upload
  // stops there when they are equal, or fails with 416 when the offset went
  // past it. An Upload-Offset of 0 (or none) is not compared with the offset
  // reached, so such a PATCH on a started upload appends its bytes after the
  // others. When the body ends early, what arrived is kept.
  async tusPatch(req, id, body, answer) {
    const drain = () => body.read(() => {});
    const upload = this.liveUpload(id);
    if (!upload) {
      await drain();
      return answer(410);
    }
    const claimed = req.headers['upload-offset'];
    if (
      claimed !== undefined &&
      claimed !== '' &&
      claimed !== '0' &&
      claimed !== String(upload.offset)
    ) {
      await drain();
      return answer(409);
    }
    if (req.headers['content-type'] !== TUS_CONTENT_TYPE) {
      await drain();
      return answer(415);
    }
    upload.patches += 1;
    // The web server's limit also holds for a body whose length was not announced.
    const limit = this.state.config.patch_max_size;
    let seen = 0;
    let tooLarge = false;
    let outcome = upload.offset === upload.length ? 'done' : null;
    let inBlock = 0; // bytes of the current block appended so far
    let fd = null;
    const check = () => {
      if (upload.offset > upload.length) outcome = 'ruined';
      else if (upload.offset === upload.length) outcome = 'done';
    };
    try {
      await body.read((chunk) => {
        seen += chunk.length;
        if (seen > limit) tooLarge = true;
        // The blocks of this piece that are taken go to the file in one write.
        let taken = 0;
        while (taken < chunk.length && outcome === null && !tooLarge) {
          const take = Math.min(TUS_BLOCK - inBlock, chunk.length - taken);
          upload.offset += take;
          upload.bytes_received += take;
          inBlock += take;
          taken += take;
          if (inBlock === TUS_BLOCK) {
            inBlock = 0;
            check();
          }
        }
        if (taken > 0) {
          if (fd === null) fd = fs.openSync(upload.file, 'a');
          fs.writeSync(fd, chunk, 0, taken);
        }
      });
    } finally {
      if (fd !== null) fs.closeSync(fd);
    }
    if (tooLarge) {
      return {
        status: 413,
        headers: { 'Content-Type': 'text/html; charset=iso-8859-1', Connection: 'close' },
        body: TOO_LARGE_PAGE,
      };
    }
    // The last, shorter block (or an empty body) is checked too.
    if (outcome === null) check();
    if (outcome === 'ruined') {
      upload.ruined = true;
      return answer(416);
    }
    if (outcome === 'done') this.finishUpload(upload);
    else this.recordProgress(upload);
    return answer(204, {
      'Content-Type': TUS_CONTENT_TYPE,
      'Upload-Expires': httpDate(upload.expires_at),
      'Upload-Offset': String(upload.offset),
    });
  }

  // Notes in the upload session how far an upload has come.
  recordProgress(upload, extra = {}) {
    const uploadSession = this.state.uploadSessions.find((s) => s.key === upload.session_key);
    if (!uploadSession) return;
    uploadSession.files[upload.stored_name] = {
      filename: path.join(this.userDir(upload.user), upload.stored_name),
      tus_id: upload.id,
      metadata_filename: upload.metadata_filename,
      metadata_session_key: upload.metadata_session_key,
      bytes_received: upload.offset,
      total_bytes: upload.length,
      sha256: null,
      complete: false,
      ...extra,
    };
  }

  // Moves a finished upload into the user's directory under its stored name
  // and records it in its upload session. A file of that name already there is
  // replaced, as on a real server; representations made from it keep the
  // bytes they read when they were created. An upload that never wrote a byte
  // (one of length 0) leaves no file.
  finishUpload(upload) {
    if (upload.complete) return;
    upload.complete = true;
    const target = path.join(this.userDir(upload.user), upload.stored_name);
    let sha = null;
    if (fs.existsSync(upload.file)) {
      fs.mkdirSync(path.dirname(target), { recursive: true });
      moveFile(upload.file, target);
      sha = fileFacts(target).sha256;
    }
    this.recordProgress(upload, { sha256: sha, complete: true });
  }

  // The uploads, for the control interface.
  uploads() {
    const now = this.state.now();
    const iso = (ms) => new Date(ms).toISOString();
    return [...this.state.tusUploads.values()].map((u) => ({
      id: u.id,
      session_key: u.session_key,
      stored_name: u.stored_name,
      length: u.length,
      offset: u.offset,
      bytes_received: u.bytes_received,
      patches: u.patches,
      created_at: iso(u.created_at),
      expires_at: iso(u.expires_at),
      expired: now >= u.expires_at,
      complete: u.complete,
      ruined: u.ruined,
    }));
  }

  close() {
    fs.rmSync(this.tusDir, { recursive: true, force: true });
  }
}

// The Upload-Metadata header: comma-separated pairs of a key and a base64 value.
function parseUploadMetadata(header) {
  const out = {};
  if (typeof header !== 'string') return out;
  for (const pair of header.split(',')) {
    const [k, v] = pair.trim().split(' ');
    if (k) out[k] = v === undefined ? '' : Buffer.from(v, 'base64').toString('utf8');
  }
  return out;
}

// ".1718000000_Photo.jpg.part" -> "1718000000_Photo.jpg". Names that would
// leave the user directory are refused.
function storedNameFrom(metaName) {
  if (typeof metaName !== 'string') return null;
  let name = metaName;
  if (name.startsWith('.')) name = name.slice(1);
  if (name.endsWith('.part')) name = name.slice(0, -5);
  if (
    !name ||
    name === '.' ||
    name === '..' ||
    name.includes('/') ||
    name.includes('\\') ||
    name.includes('\0')
  )
    return null;
  return name;
}
