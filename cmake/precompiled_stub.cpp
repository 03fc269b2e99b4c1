// The translation unit that builds a test group's precompiled header; it holds no code.
