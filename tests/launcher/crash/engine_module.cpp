// A stand-in for the game's engine module "j7.dll", built as a shared object under that
// name for the crash-report tests: the reporter is looked for beside it, and its functions
// put a crash inside it.

extern "C" {

// Stores value at address: a fault here lies inside this module.
__attribute__((visibility("default"), noinline)) void j7_store(volatile int* address, int value) {
    *address = value;
}

// Clears the frame pointer, then stores 1 at address: a fault with a broken frame chain.
void j7_store_without_frames(volatile int* address);

}  // extern "C"

asm(R"(
    .text
    .globl j7_store_without_frames
    .type j7_store_without_frames, @function
j7_store_without_frames:
    xorl %ebp, %ebp
    movl $1, (%rdi)
    ret
    .size j7_store_without_frames, .-j7_store_without_frames
)");
