// The bound of each test and hook, far above what a busy machine takes (seconds), so that only a
// hang reaches it; the runner then fails that test by its name. The files have no bound of their
// own: their length grows with the number of tests and with the machine's load.
export const limit = { timeout: 120000 };
