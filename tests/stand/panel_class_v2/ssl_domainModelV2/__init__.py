"""Stand-in of aaPanel's domain package, for the test stand."""
