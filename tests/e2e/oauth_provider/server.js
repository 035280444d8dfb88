// A real authorisation server for the end-to-end tests: oidc-provider on a free loopback
// port, with the device grant, the code grant with PKCE, rotating refresh tokens,
// revocation and introspection. Users, clients and lifetimes come from the JSON file
// named on the command line; the sign-in and consent pages are plain forms that a test
// can fill in over HTTP. Prints one line of JSON ({"port", "issuer"}) once it listens,
// and one line a request to the token endpoints on standard error.
//
//   node server.js config.json
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import Provider from 'oidc-provider';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const users = config.users;
const lifetimes = new Map(config.clients.map((c) => [c.client_id, c.access_token_lifetime]));
// Access tokens of a given length for some clients: long ones, as the large providers'.
const lengths = new Map(config.clients.map((c) => [c.client_id, c.access_token_length]));

const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const page = (title, body) => `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${escape(title)}</title></head><body><h1>${escape(title)}</h1>${body}</body></html>`;

let provider;
let handle;
const server = http.createServer((req, res) => {
  if (req.url.startsWith('/interaction/')) {
    interaction(req, res).catch((error) => {
      res.statusCode = 400;
      res.end(page('Error', `<p id="error">${escape(error.message)}</p>`));
    });
  } else {
    handle(req, res);
  }
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  provider = new Provider(issuer, {
    clients: config.clients.map(({ access_token_lifetime: _, access_token_length: __, ...client }) => client),
    scopes: ['openid', 'offline_access', 'mail'],
    claims: { openid: ['sub'], email: ['email'] },
    async findAccount(ctx, id) {
      if (!Object.hasOwn(users, id)) return undefined;
      return { accountId: id, claims: async () => ({ sub: id, email: id }) };
    },
    // The user's name beside "sub" in introspection answers, where resource servers look.
    extraTokenClaims: (ctx, token) => (token.accountId ? { username: token.accountId } : undefined),
    features: {
      devInteractions: { enabled: false },
      deviceFlow: {
        enabled: true,
        charset: 'digits',
        mask: '****-****',
        userCodeInputSource: async (ctx, form, out, err) => {
          ctx.body = page('Device sign-in', `${err ? `<p id="error">${escape(out?.error_description || err.message)}</p>` : ''}${form}<button type="submit" form="op.deviceInputForm">Continue</button>`);
        },
        userCodeConfirmSource: async (ctx, form, client, deviceInfo, userCode) => {
          ctx.body = page('Confirm device', `<p>${escape(client.clientId)}: <code>${escape(userCode)}</code></p>${form}<button type="submit" form="op.deviceConfirmForm">Continue</button>`);
        },
        successSource: async (ctx) => {
          ctx.body = page('Device signed in', '<p id="done">You can close this page.</p>');
        },
      },
      introspection: { enabled: true },
      revocation: { enabled: true },
    },
    pkce: { required: () => true },
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    rotateRefreshToken: () => true,
    ttl: {
      AccessToken: (ctx, token, client) => lifetimes.get(client.clientId) ?? config.access_token_lifetime,
      RefreshToken: config.refresh_token_lifetime,
      DeviceCode: 600,
      Grant: config.refresh_token_lifetime,
      Interaction: 600,
      Session: 600,
      IdToken: 600,
    },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    jwks: { keys: [generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' })] },
    renderError: async (ctx, out) => {
      ctx.type = 'html';
      ctx.body = page('Error', `<p id="error">${escape(out.error)}: ${escape(out.error_description || '')}</p>`);
    },
  });
  // An opaque token is its own id; the library's ids stop at a few hundred characters.
  const { prototype: accessToken } = provider.AccessToken;
  const shortId = accessToken.generateTokenId;
  accessToken.generateTokenId = function generateTokenId() {
    const length = lengths.get(this.clientId);
    if (!length) return shortId.call(this);
    this.format = 'opaque';
    return randomBytes(length).toString('base64url').slice(0, length);
  };
  provider.on('server_error', (ctx, error) => console.error('server_error', error));
  provider.use(async (ctx, next) => {
    await next();
    // The pace a device is told to poll at: the tests' own, not the 5 s of RFC 8628.
    if (ctx.path === '/device/auth' && ctx.status === 200 && ctx.body) {
      ctx.body.interval = config.device_poll_interval;
    }
    if (ctx.method === 'POST' && ['/token', '/device/auth', '/token/introspection', '/token/revocation'].includes(ctx.path)) {
      const body = ctx.oidc?.params || {};
      console.error(JSON.stringify({ path: ctx.path, grant_type: body.grant_type, client_id: ctx.oidc?.client?.clientId, status: ctx.status }));
    }
  });
  handle = provider.callback();
  process.stdout.write(`${JSON.stringify({ port, issuer })}\n`);
});

async function readForm(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return new URLSearchParams(Buffer.concat(chunks).toString());
}

// Sign-in, then consent: each prompt its own form, as a provider's pages would be.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const { uid, prompt, params } = details;
  const action = req.url.split('?')[0].split('/')[3];
  if (req.method === 'GET') {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    if (prompt.name === 'login') {
      res.end(page('Sign in', `<form id="login" method="post" action="/interaction/${uid}/login"><input name="login"><input name="password" type="password"><button type="submit">Sign in</button></form>`));
    } else {
      res.end(page('Consent', `<p>${escape(params.client_id)} asks for: <span id="scope">${escape(params.scope)}</span></p><form id="consent" method="post" action="/interaction/${uid}/confirm"><button type="submit">Allow</button></form><form id="deny" method="post" action="/interaction/${uid}/abort"><button type="submit">Deny</button></form>`));
    }
    return;
  }
  const form = await readForm(req);
  let result;
  if (action === 'abort') {
    result = { error: 'access_denied', error_description: 'the user denied the request' };
  } else if (action === 'login' && prompt.name === 'login') {
    const login = form.get('login');
    if (!Object.hasOwn(users, login) || users[login] !== form.get('password')) {
      res.statusCode = 403;
      res.setHeader('content-type', 'text/html; charset=utf-8');
      res.end(page('Sign in', '<p id="error">wrong user name or password</p>'));
      return;
    }
    result = { login: { accountId: login } };
  } else if (action === 'confirm' && prompt.name === 'consent') {
    const { grantId, session: { accountId } } = details;
    const grant = grantId ? await provider.Grant.find(grantId)
      : new provider.Grant({ accountId, clientId: params.client_id });
    if (details.prompt.details.missingOIDCScope) grant.addOIDCScope(details.prompt.details.missingOIDCScope.join(' '));
    if (details.prompt.details.missingOIDCClaims) grant.addOIDCClaims(details.prompt.details.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(details.prompt.details.missingResourceScopes || {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    result = { consent: { grantId: await grant.save() } };
  } else {
    throw new Error(`no ${action} at the ${prompt.name} prompt`);
  }
  await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: true });
}
