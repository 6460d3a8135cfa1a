// Nimbel: fetches the mail waiting on one POP3 server into one mailbox file.
#include "app/entry.h"

int main(int argc, char** argv) { return nimbel::app::Main(argc, argv); }
