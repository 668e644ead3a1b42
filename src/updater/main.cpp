// The updater program. It is started by the client only to apply an update.
int main() { return 0; }
