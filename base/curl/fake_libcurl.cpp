// A library named as libcurl that holds none of its functions, so that a
// test can see what a program does when the libcurl it loads is unusable.
extern "C" int harbell_fake_libcurl_marker() { return 0; }
