// Reference answers for the crypto tests from independent implementations
// (@noble/hashes, @noble/ciphers, @noble/post-quantum, @hpke/core,
// crystals-kyber). One
// request per input line, one hex answer per output line (several values are
// separated by spaces); "-" stands for an empty byte string. The ML-KEM,
// Kyber and HPKE packages load only when asked for.
import { readFileSync } from 'node:fs';
import { createCipheriv, webcrypto } from 'node:crypto';
import { createRequire } from 'node:module';
import { blake3 } from '@noble/hashes/blake3.js';
import { chacha8, chacha12, chacha20, _poly1305_aead } from '@noble/ciphers/chacha.js';
import { gcmsiv } from '@noble/ciphers/aes.js';

const hex = (s) => (s === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(s, 'hex')));
const out = (b) => Buffer.from(b).toString('hex');
const chacha8poly1305 = _poly1305_aead(chacha8);
const streams = { 8: chacha8, 12: chacha12, 20: chacha20 };

let mlkem768;
let hpke;
const suites = new Map();
async function hpkeSuite(kem, kdf, aead) {
  hpke ??= await import('@hpke/core');
  const key = `${kem}/${kdf}/${aead}`;
  if (!suites.has(key)) {
    const kdfs = { 1: hpke.HkdfSha256, 2: hpke.HkdfSha384, 3: hpke.HkdfSha512 };
    const aeads = { 1: hpke.Aes128Gcm, 2: hpke.Aes256Gcm, 65535: hpke.ExportOnly };
    const kems = { 16: hpke.DhkemP256HkdfSha256, 32: hpke.DhkemX25519HkdfSha256 };
    suites.set(key, new hpke.CipherSuite({
      kem: new kems[kem](), kdf: new kdfs[kdf](), aead: new aeads[aead](),
    }));
  }
  return suites.get(key);
}

// Kyber768 (round 3) draws its randomness from webcrypto inside each call:
// the fixed bytes of a request are handed out in the order it asks.
let kyber;
function withRandom(chunks, f) {
  kyber ??= createRequire(import.meta.url)('crystals-kyber');
  const real = webcrypto.getRandomValues;
  const queue = [...chunks];
  webcrypto.getRandomValues = (a) => {
    const b = queue.shift();
    if (!b || b.length !== a.length) throw new Error('unexpected request for random bytes');
    a.set(b);
    return a;
  };
  try {
    return f();
  } finally {
    webcrypto.getRandomValues = real;
  }
}

// The published known-answer file of the package, and the deterministic
// generator (AES-256 CTR_DRBG) that turned each of its seeds into the
// random bytes of key generation (d, then z) and encapsulation (m).
let kats;
function kat(count) {
  if (!kats) {
    const req = createRequire(import.meta.url);
    const text = readFileSync(req.resolve('crystals-kyber/PQCkemKAT_2400.rsp'), 'utf8');
    kats = text.split(/\n\s*\n/).map((block) => {
      const e = {};
      for (const m of block.matchAll(/^(\w+) = ([0-9A-Fa-f]+)$/gm)) e[m[1]] = m[2].toLowerCase();
      return e;
    }).filter((e) => e.count !== undefined);
  }
  return kats.find((e) => Number(e.count) === count);
}
function ctrDrbg(seed) {
  let key = new Uint8Array(32);
  let v = new Uint8Array(16);
  const block = () => {
    for (let j = 15; j >= 0; j--) if (++v[j] !== 256) break; else v[j] = 0;
    const c = createCipheriv('aes-256-ecb', key, null);
    c.setAutoPadding(false);
    return c.update(v);
  };
  const update = (data) => {
    const t = Buffer.concat([block(), block(), block()]);
    if (data) for (let i = 0; i < 48; i++) t[i] ^= data[i];
    key = t.subarray(0, 32);
    v = Uint8Array.from(t.subarray(32));
  };
  update(seed);
  return (n) => {
    const out = Buffer.alloc(n);
    for (let i = 0; i < n; i += 16) block().copy(out, i, 0, Math.min(16, n - i));
    update(null);
    return out;
  };
}

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const answers = [];
for (const line of lines) {
  const [op, ...a] = line.split(' ');
  if (op.startsWith('mlkem')) mlkem768 ??= (await import('@noble/post-quantum/ml-kem.js')).ml_kem768;
  switch (op) {
    case 'b3': {  // mode key-or-context input length
      const [mode, k, input, len] = a;
      const opts = { dkLen: Number(len) };
      if (mode === 'keyed') opts.key = hex(k);
      if (mode === 'derive') opts.context = hex(k);
      answers.push(out(blake3(hex(input), opts)));
      break;
    }
    case 'c8p':  // key nonce ad plaintext
      answers.push(out(chacha8poly1305(hex(a[0]), hex(a[1]), hex(a[2])).encrypt(hex(a[3]))));
      break;
    case 'chacha':  // rounds key nonce counter length: bare keystream
      answers.push(out(streams[a[0]](hex(a[1]), hex(a[2]), new Uint8Array(Number(a[4])), undefined, Number(a[3]))));
      break;
    case 'siv':  // key nonce ad plaintext
      answers.push(out(gcmsiv(hex(a[0]), hex(a[1]), hex(a[2])).encrypt(hex(a[3]))));
      break;
    case 'mlkem-keygen': {  // seed (d || z) -> encapsulation key, decapsulation key
      const k = mlkem768.keygen(hex(a[0]));
      answers.push(`${out(k.publicKey)} ${out(k.secretKey)}`);
      break;
    }
    case 'mlkem-encaps': {  // encapsulation key, m -> ciphertext, shared key
      const e = mlkem768.encapsulate(hex(a[0]), hex(a[1]));
      answers.push(`${out(e.cipherText)} ${out(e.sharedSecret)}`);
      break;
    }
    case 'mlkem-decaps':  // ciphertext, decapsulation key -> shared key
      answers.push(out(mlkem768.decapsulate(hex(a[0]), hex(a[1]))));
      break;
    case 'kyber-keygen': {  // d z -> public key, secret key
      const [pk, sk] = withRandom([hex(a[0]), hex(a[1])], () => kyber.KeyGen768());
      answers.push(`${out(pk)} ${out(sk)}`);
      break;
    }
    case 'kyber-encaps': {  // public key, m (before hashing) -> ciphertext, shared key
      const [ct, ss] = withRandom([hex(a[1])], () => kyber.Encrypt768(hex(a[0])));
      answers.push(`${out(ct)} ${out(ss)}`);
      break;
    }
    case 'kyber-decaps':  // ciphertext, secret key -> shared key
      answers.push(out(withRandom([], () => kyber.Decrypt768(hex(a[0]), hex(a[1])))));
      break;
    case 'kyber-kat': {  // count -> d z m pk sk ct ss of that known answer
      const e = kat(Number(a[0]));
      const rnd = ctrDrbg(hex(e.seed));
      const [d, z, m] = [rnd(32), rnd(32), rnd(32)];
      answers.push([out(d), out(z), out(m), e.pk, e.sk, e.ct, e.ss].join(' '));
      break;
    }
    case 'hpke': {  // kem kdf aead pkR info ikmE aad plaintext exporter-context length
      const [kem, kdf, aead, pkR, info, ikmE, aad, pt, expCtx, len] = a;
      const suite = await hpkeSuite(Number(kem), Number(kdf), Number(aead));
      const sender = await suite.createSenderContext({
        recipientPublicKey: await suite.kem.deserializePublicKey(hex(pkR)),
        info: hex(info),
        ekm: await suite.kem.deriveKeyPair(hex(ikmE)),
      });
      const ct = Number(aead) === 65535 ? '-' : out(new Uint8Array(await sender.seal(hex(pt), hex(aad))));
      const exp = out(new Uint8Array(await sender.export(hex(expCtx), Number(len))));
      answers.push(`${out(new Uint8Array(sender.enc))} ${ct} ${exp}`);
      break;
    }
    default:
      throw new Error(`unknown request ${op}`);
  }
}
process.stdout.write(answers.join('\n') + '\n');
