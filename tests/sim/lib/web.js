// The web interface of a GraphQL-dialect server: login form, DoLogin, the
// dashboard, and the media uploader (session, tus, complete, recent).
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { Server as TusServer } from '@tus/server';
import { FileStore } from '@tus/file-store';
import {
  send, sendJson, sendHtml, redirect, notFoundHtml, escapeHtml, parseCookies, userDirName,
  dirUsage, displaySize, uploaderDate, moveFile, fileFacts, noteSecret,
} from './util.js';

const COOKIE = 'collectiveaccess';
const LOGIN_PATH = '/index.php/system/auth/login';
const UPLOADER = '/index.php/batch/MediaUploader';
const TUS_PATH = `${UPLOADER}/tus`;
const RECENT_LIMIT = 9; // sessions listed by recent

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
    this.tusDir = fs.mkdtempSync(path.join(state.options.tmpRoot, 'tus-'));
    this.tus = new TusServer({
      path: TUS_PATH,
      datastore: new FileStore({ directory: this.tusDir }),
      namingFunction: () => crypto.randomUUID(),
      maxSize: () => this.state.config.upload_max_size || 0,
      generateUrl: (req, { path: p, id }) => {
        if (this.state.config.tus_location === 'relative') return `${p}/${id}`;
        const { host } = new URL(req.url);
        return `${this.tls ? 'https' : 'http'}://${host}${p}/${id}`;
      },
      onUploadCreate: async (req, upload) => {
        const stored = storedNameFrom(upload.metadata && upload.metadata.filename);
        if (!stored) throw { status_code: 400, body: 'Invalid filename\n' };
        return {};
      },
      onUploadFinish: async (req, upload) => {
        this.finishUpload(req, upload);
        return {};
      },
    });
  }

  // ---- sessions ----

  sessionOf(req) {
    const id = parseCookies(req.headers.cookie)[COOKIE];
    return id ? this.state.webSessions.get(id) || null : null;
  }

  cookieHeader(session) {
    return `${COOKIE}=${session.id}; path=/; HttpOnly${this.tls ? '; secure' : ''}`;
  }

  userDir(user) {
    return path.join(this.state.options.mediaDir, `~${userDirName(user)}`);
  }

  // ---- routing ----

  async handle(req, res, urlPath, query, body) {
    if (urlPath === LOGIN_PATH && (req.method === 'GET' || req.method === 'HEAD')) return this.loginForm(req, res);
    if (urlPath === '/index.php/system/Auth/DoLogin' && req.method === 'POST') return this.doLogin(req, res, body);
    if (urlPath === '/index.php/system/auth/logout' || urlPath === '/index.php/system/Auth/logout') return this.logout(req, res);
    if (urlPath === '/index.php/' || urlPath === '/index.php' || urlPath === '/') return this.dashboard(req, res);
    if (/^\/index\.php\/editor\/objects\/ObjectEditor\/Edit\/object_id\/\d+$/.test(urlPath)) return this.editor(req, res, urlPath);
    if (urlPath === TUS_PATH || urlPath.startsWith(`${TUS_PATH}/`)) return this.tusRequest(req, res, body);
    if (urlPath.startsWith(`${UPLOADER}/`) && req.method === 'POST') {
      const action = urlPath.slice(UPLOADER.length + 1);
      if (['session', 'complete', 'recent'].includes(action)) return this.uploaderAction(action, req, res, query);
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
      return sendHtml(res, 200, loginPage(s, 'Invalid CSRF token'), session ? {} : { 'Set-Cookie': this.cookieHeader(s) });
    }
    noteSecret(form.get('password'));
    if (form.get('username') !== user || form.get('password') !== password) {
      session.user = null;
      return sendHtml(res, 200, loginPage(session, 'Login failed'));
    }
    session.user = user;
    const target = form.get('redirect');
    redirect(res, target && target.startsWith('/') && !target.startsWith('//') ? target : '/index.php/');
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
    const obj = this.state.objects.find((o) => o.id === id);
    if (!obj) return sendHtml(res, 200, '<!DOCTYPE html><html><head><title>CollectiveAccess error</title></head><body><h1>CollectiveAccess error</h1><p>Object does not exist</p></body></html>\n');
    sendHtml(res, 200, `<!DOCTYPE html><html><head><title>CollectiveAccess : ${escapeHtml(obj.idno)}</title></head><body><h1>${escapeHtml(obj.label ?? '')}</h1><p>Identifier: ${escapeHtml(obj.idno)}</p></body></html>\n`);
  }

  // Media uploader actions answer XMLHttpRequests of a logged-in user only;
  // anything else is sent to the login page.
  uploaderGuard(req, res) {
    const session = this.sessionOf(req);
    if (!session || !session.user || !req.headers['x-requested-with']) {
      redirect(res, LOGIN_PATH);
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
      const key = noteSecret(crypto.randomUUID());
      const usage = dirUsage(this.userDir(user));
      this.state.uploadSessions.push({
        key,
        user,
        n: Number(params.get('n') ?? 0),
        size: Number(params.get('size') ?? 0),
        created_on: uploaderDate(),
        created_at: Date.now(),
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
      const s = this.state.uploadSessions.find((x) => x.key === params.get('key') && x.user === user);
      if (!s) return sendJson(res, 200, { ok: 0, errors: ['Invalid session key'] });
      s.completed_on = uploaderDate();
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
        files: Object.fromEntries(Object.entries(s.files).map(([name, f]) => [name, {
          filename: f.filename, bytes_received: f.bytes_received, total_bytes: f.total_bytes, progress: 100, complete: true,
        }])),
      }));
    return sendJson(res, 200, { ok: 0, recent });
  }

  // ---- tus ----

  async tusRequest(req, res, body) {
    const session = this.sessionOf(req);
    if (!session || !session.user) return redirect(res, LOGIN_PATH);
    if (!this.state.config.uploader_enabled) return sendHtml(res, 200, uploaderDisabledPage());
    if (req.method !== 'OPTIONS') {
      const key = req.headers['x-session-key'];
      const upload = this.state.uploadSessions.find((s) => s.key === key && s.user === session.user);
      if (!upload) return send(res, 401, { 'Content-Type': 'text/plain; charset=utf-8', 'Tus-Resumable': '1.0.0' }, 'Invalid session key\n');
    }
    // The request body is already buffered; hand tus a Web Request built from it.
    const scheme = this.tls ? 'https' : 'http';
    const host = req.headers.host || `${this.state.options.host}:${this.state.options.port}`;
    const headers = new Headers();
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      const name = req.rawHeaders[i].toLowerCase();
      if (['connection', 'keep-alive', 'transfer-encoding', 'expect', 'content-length'].includes(name)) continue;
      headers.append(name, req.rawHeaders[i + 1]);
    }
    const hasBody = !['GET', 'HEAD'].includes(req.method);
    if (hasBody) headers.set('content-length', String(body.length));
    const webReq = new Request(`${scheme}://${host}${req.url}`, {
      method: req.method,
      headers,
      body: hasBody ? body : undefined,
      duplex: 'half',
    });
    webReq.simSession = session;
    const answer = await this.tus.handleWeb(webReq);
    const outHeaders = {};
    answer.headers.forEach((v, k) => { outHeaders[k] = v; });
    const buf = Buffer.from(await answer.arrayBuffer());
    delete outHeaders['content-length'];
    send(res, answer.status, outHeaders, buf);
  }

  // Moves a finished upload into the user's directory under its stored name
  // and records it in its upload session. A file of that name already there is
  // replaced, as on a real server; representations made from it keep the
  // bytes they read when they were created.
  finishUpload(req, upload) {
    const session = req.simSession;
    const key = req.headers.get('x-session-key');
    const uploadSession = this.state.uploadSessions.find((s) => s.key === key);
    const stored = storedNameFrom(upload.metadata && upload.metadata.filename);
    const dir = this.userDir(session.user);
    fs.mkdirSync(dir, { recursive: true });
    const target = path.join(dir, stored);
    moveFile(path.join(this.tusDir, upload.id), target);
    try { fs.unlinkSync(path.join(this.tusDir, `${upload.id}.json`)); } catch { /* already gone */ }
    const facts = fileFacts(target);
    if (uploadSession) {
      uploadSession.files[stored] = {
        filename: target,
        tus_id: upload.id,
        metadata_filename: upload.metadata.filename,
        metadata_session_key: upload.metadata.sessionKey ?? null,
        bytes_received: facts.size,
        total_bytes: upload.size,
        sha256: facts.sha256,
      };
    }
  }

  close() {
    fs.rmSync(this.tusDir, { recursive: true, force: true });
  }
}

// ".1718000000_Photo.jpg.part" -> "1718000000_Photo.jpg". Names that would
// leave the user directory are refused.
function storedNameFrom(metaName) {
  if (typeof metaName !== 'string') return null;
  let name = metaName;
  if (name.startsWith('.')) name = name.slice(1);
  if (name.endsWith('.part')) name = name.slice(0, -5);
  if (!name || name === '.' || name === '..' || name.includes('/') || name.includes('\\') || name.includes('\0')) return null;
  return name;
}
