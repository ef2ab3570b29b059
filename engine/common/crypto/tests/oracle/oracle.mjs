// Reference answers for the crypto tests from an independent implementation
// (@noble/hashes, @noble/ciphers). One request per input line, one hex answer
// per output line; "-" stands for an empty byte string.
import { readFileSync } from 'node:fs';
import { blake3 } from '@noble/hashes/blake3.js';
import { chacha8, chacha12, chacha20, _poly1305_aead } from '@noble/ciphers/chacha.js';
import { gcmsiv } from '@noble/ciphers/aes.js';

const hex = (s) => (s === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(s, 'hex')));
const out = (b) => Buffer.from(b).toString('hex');
const chacha8poly1305 = _poly1305_aead(chacha8);
const streams = { 8: chacha8, 12: chacha12, 20: chacha20 };

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const answers = lines.map((line) => {
  const [op, ...a] = line.split(' ');
  switch (op) {
    case 'b3': {  // mode key-or-context input length
      const [mode, k, input, len] = a;
      const opts = { dkLen: Number(len) };
      if (mode === 'keyed') opts.key = hex(k);
      if (mode === 'derive') opts.context = hex(k);
      return out(blake3(hex(input), opts));
    }
    case 'c8p':  // key nonce ad plaintext
      return out(chacha8poly1305(hex(a[0]), hex(a[1]), hex(a[2])).encrypt(hex(a[3])));
    case 'chacha':  // rounds key nonce counter length: bare keystream
      return out(streams[a[0]](hex(a[1]), hex(a[2]), new Uint8Array(Number(a[4])), undefined, Number(a[3])));
    case 'siv':  // key nonce ad plaintext
      return out(gcmsiv(hex(a[0]), hex(a[1]), hex(a[2])).encrypt(hex(a[3])));
    default:
      throw new Error(`unknown request ${op}`);
  }
});
process.stdout.write(answers.join('\n') + '\n');
