// Process entry of the Quorvane server.
int main() { return 0; }
