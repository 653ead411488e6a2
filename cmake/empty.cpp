// Stands in for a subsystem directory that has no sources yet.
