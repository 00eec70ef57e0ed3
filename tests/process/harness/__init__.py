"""What the process tests run the program with and read it by, a module a concern."""
