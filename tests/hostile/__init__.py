"""Hostile-input tests of the compiled modules; the shared helpers are in
`hostile.harness`."""
