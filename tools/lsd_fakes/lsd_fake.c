/* A stand-in LSD library: records how it was called and writes a prepared exchange text.
 *
 * $LSD_FAKE_ARGS names a file that receives "rows cols", the path, the eight parameters (exact
 * doubles, %.17g) and up to 64 pixels, one group per line. $LSD_FAKE_OUTPUT names a file whose
 * bytes are copied into the exchange file unchanged, malformed or not; unset, the exchange file
 * stays as the caller left it. */
#include <stdio.h>
#include <stdlib.h>

static void record(const char *where, const double *img, int rows, int cols, const char *out_path,
                   const double params[7], int n_bins) {
    FILE *f = fopen(where, "w");
    if (f == NULL) return;
    fprintf(f, "%d %d\n%s\n", rows, cols, out_path);
    for (int i = 0; i < 6; ++i) fprintf(f, "%.17g ", params[i]);
    fprintf(f, "%d %.17g\n", n_bins, params[6]);
    long long n = (long long)rows * cols;
    for (long long i = 0; i < n && i < 64; ++i) fprintf(f, "%s%.17g", i ? " " : "", img[i]);
    fprintf(f, "\n");
    fclose(f);
}

static int copy_file(const char *from, const char *to) {
    FILE *in = fopen(from, "rb");
    if (in == NULL) return 1;
    FILE *out = fopen(to, "wb");
    if (out == NULL) {
        fclose(in);
        return 1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
    fclose(in);
    return fclose(out) != 0;
}

int lsdGet(double *img, int rows, int cols, const char *out_path, double scale, double sigma_scale,
           double ang_th, double quant, double eps, double density_th, int n_bins, double max_grad) {
    const double params[7] = {scale, sigma_scale, ang_th, quant, eps, density_th, max_grad};
    const char *args = getenv("LSD_FAKE_ARGS");
    if (args != NULL) record(args, img, rows, cols, out_path, params, n_bins);
    const char *output = getenv("LSD_FAKE_OUTPUT");
    return output != NULL ? copy_file(output, out_path) : 0;
}
