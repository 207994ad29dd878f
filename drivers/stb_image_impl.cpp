// The picture decoder of the whiteboard's pointer, compiled from Debian's
// libstb-dev header into this library: no shared stb library is needed at
// run time, and fuzzing instruments the decoder too.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
