"""Stand-in of aaPanel's DNS package, for the test stand."""
