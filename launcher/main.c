/* Placeholder until the launcher is written. */
int main(void) { return 0; }
