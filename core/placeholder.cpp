// Replaced as the core lands.
