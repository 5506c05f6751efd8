// The authorization server of the OAuth mail tests: oidc-provider over HTTPS on
// 127.0.0.1 with the clients the tests use, its own small login and consent
// pages (a test drives them with plain HTTP, see browser.py), short token
// lifetimes and a few controls for the tests under /test/.
//
//   node server.mjs --port 0 --cert FILE --key FILE [--access-ttl S]
//        [--refresh-ttl S] [--device-interval S] [--account NAME] [--scope SCOPE]
//
// Prints "LISTENING <port>" once it accepts connections, then one line per
// event (see OAuthPeer.h for their form). Tokens themselves are never printed.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { parseArgs } from 'node:util';

import Provider, { errors } from 'oidc-provider';

const { values: opt } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    cert: { type: 'string' },
    key: { type: 'string' },
    'access-ttl': { type: 'string', default: '300' },
    'refresh-ttl': { type: 'string', default: '3600' },
    'device-interval': { type: 'string', default: '1' },
    account: { type: 'string', default: 'backup@example.com' },
    scope: { type: 'string', default: 'mail.send' },
    host: { type: 'string', default: 'localhost' },
  },
});
if (!opt.cert || !opt.key) {
  console.error('server.mjs: --cert and --key are required');
  process.exit(2);
}
const accessTtl = Number(opt['access-ttl']);
const refreshTtl = Number(opt['refresh-ttl']);
const deviceInterval = Number(opt['device-interval']);
for (const [name, value] of [['access-ttl', accessTtl], ['refresh-ttl', refreshTtl], ['device-interval', deviceInterval]]) {
  if (!Number.isInteger(value) || value < 1) {
    console.error(`server.mjs: --${name} must be a whole number of seconds, at least 1`);
    process.exit(2);
  }
}

// Standard output carries the events only; the library's notices go to standard error.
const say = (line) => process.stdout.write(`${line}\n`);
console.log = console.error;
console.info = console.error;
const epoch = () => Math.floor(Date.now() / 1000);

// Everything the provider stores, in one map, so that the test controls can
// find and end tokens and grants; entries are dropped once expired.
const store = new Map(); // "<Model>:<id>" -> { payload, expiresAt }
class MemoryAdapter {
  constructor(name) { this.name = name; }
  key(id) { return `${this.name}:${id}`; }
  async upsert(id, payload, expiresIn) {
    store.set(this.key(id), { payload, expiresAt: expiresIn ? epoch() + expiresIn : undefined });
  }
  async find(id) {
    const entry = store.get(this.key(id));
    if (!entry) return undefined;
    if (entry.expiresAt !== undefined && entry.expiresAt <= epoch()) {
      store.delete(this.key(id));
      return undefined;
    }
    return entry.payload;
  }
  async findBy(field, value) {
    for (const [key, entry] of store) {
      if (key.startsWith(`${this.name}:`) && entry.payload[field] === value) return this.find(key.slice(this.name.length + 1));
    }
    return undefined;
  }
  findByUserCode(userCode) { return this.findBy('userCode', userCode); }
  findByUid(uid) { return this.findBy('uid', uid); }
  async consume(id) {
    const entry = store.get(this.key(id));
    if (entry) entry.payload.consumed = epoch();
  }
  async destroy(id) { store.delete(this.key(id)); }
  async revokeByGrantId(grantId) {
    for (const [key, entry] of store) {
      if (key.startsWith(`${this.name}:`) && entry.payload.grantId === grantId) store.delete(key);
    }
  }
}
const entriesOf = (model) => [...store].filter(([key]) => key.startsWith(`${model}:`));
const tokenModels = ['AccessToken', 'ClientCredentials', 'RefreshToken', 'AuthorizationCode', 'DeviceCode'];
function endGrant(grantId) {
  for (const model of [...tokenModels, 'Grant']) {
    for (const [key, entry] of entriesOf(model)) {
      if (entry.payload.grantId === grantId || key === `Grant:${grantId}`) store.delete(key);
    }
  }
}

// The mail server is the one resource; its scope goes into every token.
const resource = 'urn:quorvel:smtp';
const loopback = ['http://127.0.0.1/', 'http://localhost/'];
const clients = [
  {
    client_id: 'quorvel-app',
    client_secret: 'app-secret-for-tests',
    token_endpoint_auth_method: 'client_secret_post',
    grant_types: ['client_credentials'],
    response_types: [],
    redirect_uris: [],
  },
  {
    client_id: 'quorvel-device',
    token_endpoint_auth_method: 'none',
    application_type: 'native',
    grant_types: ['urn:ietf:params:oauth:grant-type:device_code', 'refresh_token'],
    response_types: [],
    redirect_uris: [],
  },
  {
    client_id: 'quorvel-native',
    token_endpoint_auth_method: 'none',
    application_type: 'native',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    redirect_uris: loopback,
  },
  {
    client_id: 'quorvel-desktop',
    client_secret: 'desktop-secret-for-tests',
    token_endpoint_auth_method: 'client_secret_post',
    application_type: 'native',
    grant_types: ['urn:ietf:params:oauth:grant-type:device_code', 'authorization_code', 'refresh_token'],
    response_types: ['code'],
    redirect_uris: loopback,
  },
  {
    client_id: 'smtp-peer',
    client_secret: 'smtp-peer-secret-for-tests',
    token_endpoint_auth_method: 'client_secret_post',
    grant_types: [],
    response_types: [],
    redirect_uris: [],
  },
];

const html = (title, body) => `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;
const escape = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// Listen first, so the issuer can name the port the tests reach it at.
const server = createServer({ cert: readFileSync(opt.cert), key: readFileSync(opt.key) });
await new Promise((resolve) => { server.listen(Number(opt.port), '127.0.0.1', resolve); });
const { port } = server.address();

const provider = new Provider(`https://${opt.host}:${port}`, {
  adapter: MemoryAdapter,
  clients,
  cookies: { keys: ['quorvel-oauth-test-peer-cookie-key'] },
  jwks: undefined,
  scopes: ['openid', 'offline_access'],
  findAccount: async (_ctx, sub) => (sub === opt.account ? { accountId: sub, claims: async () => ({ sub }) } : undefined),
  interactions: { url: async (_ctx, interaction) => `/interaction/${interaction.uid}` },
  features: {
    devInteractions: { enabled: false },
    clientCredentials: { enabled: true },
    // The mail server's client may ask about any token, a client about its own.
    introspection: {
      enabled: true,
      allowedPolicy: async (ctx, client, token) => client.clientId === 'smtp-peer' || token.clientId === client.clientId,
    },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: async () => resource,
      useGrantedResource: async () => true,
      getResourceServerInfo: async (_ctx, indicator) => {
        if (indicator !== resource) throw new errors.InvalidTarget();
        return { scope: opt.scope, audience: resource, accessTokenTTL: accessTtl, accessTokenFormat: 'opaque' };
      },
    },
    deviceFlow: {
      enabled: true,
      userCodeInputSource: async (ctx, form, _out, err) => {
        const message = err ? `<p class="error">${escape(err.error_description || err.message || err.name)}</p>` : '';
        ctx.body = html('Device login', `${message}${form}<button type="submit" form="op.deviceInputForm">Continue</button>`);
      },
      userCodeConfirmSource: async (ctx, form, client, _info, userCode) => {
        ctx.body = html('Confirm device', `<p>${escape(client.clientId)} shows ${escape(userCode)}</p>${form}<button type="submit" form="op.deviceConfirmForm">Continue</button>`);
      },
      successSource: async (ctx) => {
        ctx.body = html('Device login', '<p id="result">approved</p>');
      },
    },
  },
  pkce: { required: () => true },
  rotateRefreshToken: () => true,
  issueRefreshToken: async (_ctx, client, code) => client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access'),
  ttl: {
    AccessToken: accessTtl,
    ClientCredentials: accessTtl,
    RefreshToken: refreshTtl,
    AuthorizationCode: 60,
    DeviceCode: 600,
    Grant: 14 * 24 * 3600,
    Interaction: 600,
    Session: 600,
    IdToken: 600,
  },
  renderError: async (ctx, out) => {
    say(`PAGE_ERROR ${out.error}: ${out.error_description || ''}`);
    ctx.type = 'html';
    ctx.body = html('Error', `<p class="error">${escape(out.error)}: ${escape(out.error_description || '')}</p>`);
  },
});
provider.proxy = false;

provider.on('grant.success', (ctx) => {
  const { params, entities } = ctx.oidc;
  let refresh = '';
  if (ctx.body?.refresh_token) refresh = params.grant_type === 'refresh_token' && ctx.body.refresh_token !== params.refresh_token ? ' refresh=rotated' : ' refresh=issued';
  say(`TOKEN ${params.grant_type} client=${ctx.oidc.client.clientId}${entities.Account ? ` sub=${entities.Account.accountId}` : ''}${refresh}`);
});
provider.on('grant.error', (ctx, err) => {
  say(`GRANT_ERROR ${ctx.oidc.params?.grant_type || '-'} client=${ctx.oidc.client?.clientId || '-'} ${err.error}: ${err.error_description || ''}`);
});
provider.on('revocation.success', (ctx) => {
  say(`REVOKED ${ctx.oidc.params.token_type_hint || 'token'} by client=${ctx.oidc.client.clientId}`);
});
provider.on('server_error', (_ctx, err) => say(`SERVER_ERROR ${err.stack?.split('\n')[0] || err}`));

async function readForm(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

// Announces a polling interval and answers polls that come faster with slow_down
// (the interval then grows by 5 seconds for that code, as a real server does).
// Also: offline_access alone brings a refresh token, as with Microsoft; OpenID
// Connect's rule that it also needs prompt=consent is for OpenID requests only.
const polls = new Map(); // device_code -> { last, interval }
provider.use(async (ctx, next) => {
  if (ctx.method === 'GET' && ctx.path === '/auth') {
    const query = new URLSearchParams(ctx.querystring);
    const scopes = (query.get('scope') || '').split(' ');
    if (scopes.includes('offline_access') && !scopes.includes('openid') && !query.has('prompt')) {
      query.set('prompt', 'consent');
      ctx.querystring = query.toString();
    }
  }
  if (ctx.method === 'POST' && ctx.path === '/token' && ctx.is('application/x-www-form-urlencoded')) {
    const raw = await readForm(ctx.req);
    ctx.req.body = raw;
    const params = new URLSearchParams(raw);
    const deviceCode = params.get('device_code');
    if (params.get('grant_type') === 'urn:ietf:params:oauth:grant-type:device_code' && deviceCode) {
      const now = Date.now();
      const poll = polls.get(deviceCode) || { last: 0, interval: deviceInterval };
      const early = now - poll.last < poll.interval * 1000 - 200;
      poll.last = now;
      if (early) {
        poll.interval += 5;
        polls.set(deviceCode, poll);
        say(`GRANT_ERROR urn:ietf:params:oauth:grant-type:device_code client=${params.get('client_id') || '-'} slow_down: polled before the interval`);
        ctx.status = 400;
        ctx.set('Cache-Control', 'no-store');
        ctx.body = { error: 'slow_down', error_description: `poll at most every ${poll.interval} seconds` };
        return;
      }
      polls.set(deviceCode, poll);
    }
  }
  await next();
  if (ctx.method === 'POST' && ctx.path === '/device/auth' && ctx.status === 200 && ctx.body && typeof ctx.body === 'object') {
    ctx.body = { ...ctx.body, interval: deviceInterval };
    say(`DEVICE_CODE client=${ctx.oidc?.client?.clientId || '-'}`);
  }
  if (ctx.method === 'POST' && ctx.path === '/token/introspection' && ctx.status === 200 && ctx.body && typeof ctx.body === 'object') {
    const b = ctx.body;
    say(`INTROSPECT active=${b.active}${b.sub ? ` sub=${b.sub}` : ''}${b.client_id ? ` client=${b.client_id}` : ''}`);
  }
});

// The login and consent pages, and the test controls.
provider.use(async (ctx, next) => {
  const match = /^\/interaction\/([^/]+)(?:\/(login|confirm))?$/.exec(ctx.path);
  if (match) {
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    const [, uid, step] = match;
    const { prompt, params } = details;
    if (ctx.method === 'GET' && !step) {
      ctx.type = 'html';
      if (prompt.name === 'login') {
        ctx.body = html('Log in', `<form id="login" method="post" action="/interaction/${uid}/login"><input type="text" name="login" value=""/><button type="submit">Log in</button></form>`);
      } else {
        ctx.body = html('Consent', `<p>${escape(params.client_id)} asks for ${escape(params.scope || '')}</p><form id="consent" method="post" action="/interaction/${uid}/confirm"><input type="hidden" name="decision" value="approve"/><button type="submit">Allow</button></form>`);
      }
      return;
    }
    if (ctx.method !== 'POST') return next();
    const form = new URLSearchParams(await readForm(ctx.req));
    if (step === 'login') {
      if (form.get('login') !== opt.account) {
        ctx.type = 'html';
        ctx.body = html('Log in', `<p class="error">no such account: ${escape(form.get('login') || '')}</p><form id="login" method="post" action="/interaction/${uid}/login"><input type="text" name="login" value=""/></form>`);
        return;
      }
      await provider.interactionFinished(ctx.req, ctx.res, { login: { accountId: opt.account } }, { mergeWithLastSubmission: false });
      ctx.respond = false;
      return;
    }
    // consent
    let userCode;
    if (details.deviceCode) userCode = (await provider.DeviceCode.find(details.deviceCode, { ignoreExpiration: true }))?.userCode;
    // the code as the device shows it (XXXX-XXXX)
    const what = userCode ? `DEVICE ${userCode.replace(/^(.{4})(.{4})$/, '$1-$2')}` : `AUTHORIZE client=${params.client_id}`;
    if (form.get('decision') !== 'approve') {
      say(`${what} denied`);
      await provider.interactionFinished(ctx.req, ctx.res, { error: 'access_denied', error_description: 'the person denied the request' }, { mergeWithLastSubmission: false });
      ctx.respond = false;
      return;
    }
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
    const missing = prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    if (missing.missingResourceScopes) {
      for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes)) grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    say(`${what} approved`);
    await provider.interactionFinished(ctx.req, ctx.res, { consent: { grantId } }, { mergeWithLastSubmission: true });
    ctx.respond = false;
    return;
  }

  if (ctx.path.startsWith('/test/') && ctx.method === 'POST') {
    const form = new URLSearchParams(await readForm(ctx.req));
    ctx.type = 'text';
    if (ctx.path === '/test/revoke-grants') {
      const grants = entriesOf('Grant').filter(([, e]) => e.payload.accountId === opt.account);
      for (const [key] of grants) endGrant(key.slice('Grant:'.length));
      say(`REVOKED ${grants.length} grants`);
      ctx.body = `${grants.length}\n`;
      return;
    }
    if (ctx.path === '/test/revoke') {
      const token = form.get('token') || '';
      for (const model of ['RefreshToken', 'AccessToken', 'ClientCredentials']) {
        const entry = store.get(`${model}:${token}`);
        if (!entry) continue;
        if (model === 'RefreshToken' && entry.payload.grantId) endGrant(entry.payload.grantId);
        store.delete(`${model}:${token}`);
        say(`REVOKED ${model}`);
        ctx.body = `${model}\n`;
        return;
      }
      say('REVOKED nothing (unknown token)');
      ctx.status = 404;
      ctx.body = 'unknown token\n';
      return;
    }
    if (ctx.path === '/test/expire-access') {
      let n = 0;
      for (const model of ['AccessToken', 'ClientCredentials']) {
        for (const [key] of entriesOf(model)) { store.delete(key); n += 1; }
      }
      say(`EXPIRED ${n} access tokens`);
      ctx.body = `${n}\n`;
      return;
    }
  }
  return next();
});

server.on('request', provider.callback());
say(`LISTENING ${port}`);
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
