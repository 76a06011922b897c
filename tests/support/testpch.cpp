// Holds the test files' precompiled headers; it has no code of its own.
