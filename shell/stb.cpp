// The one definition of the PNG reader and writer the shell uses. Compiled
// here rather than taken from a shared library, so a launcher release needs no
// extra library on the player's machine.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
