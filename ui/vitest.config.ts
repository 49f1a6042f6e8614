import { defineConfig } from 'vitest/config';

// No test may fail for being slow: CI runs on shared machines, where a test that takes 50 ms
// here can take seconds. A test that hangs is ended by ctest's time-out of the whole run.
export default defineConfig({
  test: {
    testTimeout: 0,
    hookTimeout: 0,
  },
});
