/* Where the image calls of orv_dal.h keep their files (under the root). */
#ifndef ORV_IMG_H
#define ORV_IMG_H

/* The public key images must be signed with: 64 hex digits on one line. */
#define ORV_IMG_PUBLIC_KEY_FILE "/etc/orv/img/public.key"
/* The flash stand-in: active.img, and previous.img as the fallback slot. */
#define ORV_IMG_FLASH_DIR "/flash/img"

#ifdef __cplusplus
extern "C" {
#endif
/* Name of the image in the active flash slot (the one the device runs from), when the slot
 * holds a well-formed image: TRUE with the name in buf. */
int orvImg_getRunningImageName(char *buf, unsigned int size);
/* TRUE when the active flash slot holds exactly these bytes. */
int orvImg_isInstalledImage(const char *imageBuf, unsigned int imageLen);
#ifdef __cplusplus
}
#endif

#endif
