// Compiled only to build the precompiled headers that the other targets reuse.
