// A library named as libssh that holds none of its functions, so that a
// test can see what a program does when the libssh it loads is unusable.
extern "C" int harbell_fake_libssh_marker() { return 0; }
