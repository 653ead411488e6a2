# sm (the storage manager): "sm fstrim" has vold trim every volume; it prints nothing.
tool_main() { return 0; }
