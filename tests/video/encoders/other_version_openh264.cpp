// A library with OpenH264's entry points that says it is version 9.1: what the loader must refuse.
#include <wels/codec_api.h>

extern "C" {
int WelsCreateSVCEncoder(ISVCEncoder**) { return 1; }
void WelsDestroySVCEncoder(ISVCEncoder*) {}
int WelsGetDecoderCapability(SDecoderCapability*) { return 1; }
long WelsCreateDecoder(ISVCDecoder**) { return 1; }
void WelsDestroyDecoder(ISVCDecoder*) {}
OpenH264Version WelsGetCodecVersion() { return {9, 1, 0, 0}; }
void WelsGetCodecVersionEx(OpenH264Version* v) { *v = {9, 1, 0, 0}; }
}
