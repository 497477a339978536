// Debian's Chromium, headless, with nothing that would reach out of the machine. Null, with a
// SKIPPED line on stderr, when it cannot start here (no display libraries, a sandbox refused):
// the callers then exit 77, which CTest and the demo take as "skipped", not as a failure.
import { chromium } from 'playwright-core';

export const skippedStatus = 77;

export async function launchDebianChromium() {
    try {
        // Playwright adds --no-sandbox itself when it runs as root.
        return await chromium.launch({
            executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
            args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
                   '--no-first-run', '--disable-gpu', '--disable-quic'],
            timeout: 60000,
        });
    } catch (error) {
        console.error(`SKIPPED: chromium cannot start: ${String(error && error.message || error).split('\n')[0]}`);
        return null;
    }
}
