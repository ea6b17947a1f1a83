// The Linux processes of the Windows program in one Wine session (Wine runs each Windows thread as
// a Linux thread); other sessions' programs are not ours to count.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

// Each process of tamsvelo.exe whose Wine prefix is `session`/prefix: its pid, whether it is the
// keyboard-hook process, and its thread count.
export function wineProgramProcesses(session) {
  const out = [];
  const prefix = `WINEPREFIX=${join(session, 'prefix')}`;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/comm`, 'utf8').trim() !== 'tamsvelo.exe') continue;
      if (!readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(prefix)) continue;
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      out.push({ pid: Number(entry), hook: cmdline.includes('--kbd-hook'), threads: readdirSync(`/proc/${entry}/task`).length });
    } catch {}  // gone meanwhile
  }
  return out;
}
