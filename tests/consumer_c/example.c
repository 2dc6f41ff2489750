/* The EXAMPLE of zqv(3), word for word between the two marks (the test that
 * runs this program checks that), with a main around it:
 * example IN OUT PASSWORD encrypts IN into OUT. */
/* --- zqv(3) EXAMPLE --- */
#include <string.h>
#include <zqv.h>

/* Encrypts the file in into the new file out under password, with the
 * key that quillseal makes of it. Returns a result code; zqv_strerror
 * gives its text. */
int encrypt_file(const char *in, const char *out, const char *password)
{
    BlowfishContext ctx;
    int rc = zqv_key_from_password(&ctx, password, strlen(password));
    if (rc == ZQV_KEY_EMPTY)
        rc = ZQV_EINVAL; /* anyone could open a file under the empty key */
    else if (rc >= 0)
        rc = FileCopy(0, &ctx, in, out);
    memset(&ctx, 0, sizeof ctx);
    return rc;
}
/* --- end of the EXAMPLE --- */

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: example IN OUT PASSWORD\n", stderr);
        return 2;
    }
    const int rc = encrypt_file(argv[1], argv[2], argv[3]);
    if (rc != ZQV_OK) {
        fprintf(stderr, "example: %s\n", zqv_strerror(rc));
        return 1;
    }
    return 0;
}
