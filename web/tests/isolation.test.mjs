// Nothing leaves the machine, in every engine: the page, served from a local
// server that records every request, makes none after itself through a
// whole encrypt and decrypt; its policy is in place and blocks what an
// injected script tries.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { PAGE, writeData } from './support/files.mjs';
import { ENGINE } from './support/browser.mjs';
import { runPage, saveOutput } from './support/page.mjs';
import { usePage } from './support/fixture.mjs';

describe('isolation', () => {
  let session;
  let server;
  let page;
  let tmp;
  usePage((f) => ({ session, server, page, tmp } = f));

  it('carries its policy, and nothing that loads from elsewhere', async () => {
    const policy = await page.eval(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
    const directives = new Map(policy.split(';').map((d) => {
      const [name, ...values] = d.trim().split(/\s+/);
      return [name, values];
    }));
    assert.deepEqual(directives.get('default-src'), ["'none'"]);
    assert.deepEqual(directives.get('connect-src'), ["'none'"]);
    assert.deepEqual(directives.get('form-action'), ["'none'"]);
    assert.deepEqual(directives.get('base-uri'), ["'none'"]);
    assert.deepEqual(directives.get('worker-src'), ['blob:']);
    assert.deepEqual(directives.get('img-src'), ['data:']);
    const script = directives.get('script-src');
    assert.equal(script.length, 2, policy);
    assert.match(script[0], /^'sha256-[A-Za-z0-9+/]{43}='$/);
    assert.equal(script[1], "'wasm-unsafe-eval'");
    assert.match(directives.get('style-src').join(' '), /^'sha256-[A-Za-z0-9+/]{43}='$/);
    assert.equal(directives.size, 8, policy);

    const html = await readFile(PAGE, 'utf8');
    assert.equal((html.match(/<script/g) || []).length, 1, 'one script element');
    // Only the icon, and that is in the page.
    const refs = await page.eval(() => Array.from(document.querySelectorAll('[src], [href], link, iframe, object, embed'),
      (e) => `${e.localName} ${e.getAttribute('rel')} ${(e.getAttribute('href') || e.getAttribute('src') || '').slice(0, 5)}`));
    assert.deepEqual(refs, ['link icon data:']);
    assert.deepEqual(page.problems, [], 'the console reported problems');
  });

  it('makes no request through a whole encrypt and decrypt, saves included', async () => {
    assert.deepEqual(server.requests, ['GET /']);
    const connections = server.connections;
    const plain = await writeData(tmp.path('notes.txt'), 3 * (1 << 20) + 5, 3);
    const enc = await runPage(page, { file: plain, password: 'nothing leaves' });
    assert.equal(enc.state, 'done', enc.lines.join('\n'));
    const sealed = await saveOutput(session, page);
    const dec = await runPage(page, { file: sealed.path, mode: 'decrypt', password: 'nothing leaves' });
    assert.equal(dec.state, 'done', dec.lines.join('\n'));
    const opened = await saveOutput(session, page);
    assert.ok((await readFile(opened.path)).equals(await readFile(plain)));
    assert.deepEqual(server.requests, ['GET /']);
    assert.equal(server.connections, connections, 'no new connection to the server');
    assert.deepEqual(page.problems, []);
  });

  it('blocks what an injected script tries, in the page and in its worker', async () => {
    const base = server.url;
    const results = await page.eval(async (base) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const settle = (p) => Promise.race([p, new Promise((r) => setTimeout(() => r('no answer'), 1500))]);
      const out = {};
      out.fetch = await settle(fetch(`${base}fetch`).then(() => 'sent', () => 'blocked'));
      out.xhr = await settle(new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.onload = () => resolve('sent');
        x.onerror = () => resolve('blocked');
        try { x.open('GET', `${base}xhr`); x.send(); } catch { resolve('blocked'); }
      }));
      out.beacon = (() => { try { return navigator.sendBeacon(`${base}beacon`, 'x') ? 'queued' : 'blocked'; } catch { return 'blocked'; } })();
      out.websocket = await settle(new Promise((resolve) => {
        try {
          const ws = new WebSocket(base.replace('http', 'ws') + 'ws');
          ws.onopen = () => resolve('sent');
          ws.onerror = () => resolve('blocked');
        } catch { resolve('blocked'); }
      }));
      out.image = await settle(new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('sent');
        img.onerror = () => resolve('blocked');
        img.src = `${base}image`;
      }));
      out.script = await settle(new Promise((resolve) => {
        const s = document.createElement('script');
        s.textContent = 'window.injectedRan = true;';
        document.body.append(s);
        setTimeout(() => resolve(window.injectedRan ? 'ran' : 'blocked'), 100);
      }));
      out.frame = await settle(new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.src = `${base}frame`;
        document.body.append(f);
        setTimeout(() => resolve('tried'), 300);
      }));
      out.form = await settle(new Promise((resolve) => {
        const f = document.createElement('form');
        f.method = 'post';
        f.action = `${base}form`;
        document.body.append(f);
        try { f.submit(); } catch { /* Firefox throws where the policy forbids it */ }
        setTimeout(() => resolve('tried'), 300);
      }));
      await new Promise((r) => setTimeout(r, 300));
      return { out, violations };
    }, base);

    // The worker's fetch: through Chromium's access to workers.
    const fromWorker = ENGINE !== 'chromium' ? 'blocked' : await page.raw.workers()[0].evaluate(async (b) => {
      try {
        await fetch(`${b}worker-fetch`);
        return 'sent';
      } catch {
        return 'blocked';
      }
    }, base);

    assert.equal(results.out.fetch, 'blocked');
    assert.equal(results.out.xhr, 'blocked');
    assert.notEqual(results.out.websocket, 'sent');
    assert.equal(results.out.image, 'blocked');
    assert.equal(results.out.script, 'blocked');
    assert.equal(fromWorker, 'blocked');
    for (const d of ['connect-src', 'img-src', 'script-src-elem', 'frame-src', 'form-action']) {
      assert.ok(results.violations.includes(d), `no ${d} violation in ${results.violations}`);
    }
    // The server is the witness: nothing but the page itself reached it.
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(server.requests, ['GET /']);
    // The page still works after all that.
    assert.equal(await page.eval(() => document.body.dataset.state), 'done');
  });
});
