import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// Three pages, one per native window; the shell embeds dist/ and serves it
// from its own origin, so asset paths stay relative.
export default defineConfig({
  base: './',
  plugins: [react()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The pages are read from the program itself, never over a network, so a
    // large chunk costs no download; the limit is kept to catch one that balloons.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        overlay: resolve(import.meta.dirname, 'overlay.html'),
        'update-notification': resolve(import.meta.dirname, 'update-notification.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/testing/setup.ts'],
    // On a machine busy with other work, a worker per core leaves each one
    // too little time to even start within the runner's fixed limit, and a
    // first render can take seconds: what a test waits for is an event,
    // never a time, so its limit only ends a test that hangs.
    maxWorkers: '50%',
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
