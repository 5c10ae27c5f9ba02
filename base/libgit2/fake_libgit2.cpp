// A library named as libgit2 that holds none of its functions, so that a
// test can see what a program does when the libgit2 it loads is unusable.
extern "C" int harbell_fake_libgit2_marker() { return 0; }
