// The main of the link-closure checks (cmake/LinkClosure.cmake): the program
// exists to be linked, not run.
int main() {
  return 0;
}
