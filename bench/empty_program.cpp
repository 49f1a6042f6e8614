// Does nothing, linked with the executable's non-window libraries: what starting any program with
// those libraries costs, the floor of `tavo-corlen version`.
int main() {
    return 0;
}
