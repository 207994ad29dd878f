// The picture decoder of the whiteboard's pointer, compiled from Debian's
// libstb-dev header into this library: no shared stb library is needed at
// run time, and fuzzing instruments the decoder too. The picture is a PNG;
// the other formats' decoders stay out, as they read peer bytes too and
// fuzzing found the JPEG header reader writing past its table.
#define STBI_ONLY_PNG
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
