// Process entry of quillrest.
int main() { return 0; }
