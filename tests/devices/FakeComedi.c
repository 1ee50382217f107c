/* A stand-in for libcomedi with one board behind /dev/comedi0: subdevice 0
   analog input (not digital), 1 digital input of 16 channels, 2 digital
   output of 16 channels, 3 bidirectional of 8 channels. Other device files
   do not open. Built without comedi_dio_bitfield2 when NO_BITFIELD is set.
   The test looks at the board through fake_comedi_bits and
   fake_comedi_config. */
#include <errno.h>
#include <string.h>

typedef struct comedi_t_struct { int unused; } comedi_t;

static comedi_t board;
static int last_error;
static unsigned bits[4];
static unsigned directions[4];
static const int types[4] = {1, 3, 4, 5};
static const int channels[4] = {16, 16, 16, 8};

unsigned* fake_comedi_bits(unsigned subdevice) { return &bits[subdevice]; }
unsigned fake_comedi_config(unsigned subdevice) { return directions[subdevice]; }

comedi_t* comedi_open(const char* file) {
  if (strcmp(file, "/dev/comedi0") != 0) {
    last_error = ENOENT;
    return 0;
  }
  return &board;
}
int comedi_close(comedi_t* it) { return it == &board ? 0 : -1; }
int comedi_errno(void) { return last_error; }
const char* comedi_strerror(int e) { return strerror(e); }
int comedi_get_n_subdevices(comedi_t* it) { (void)it; return 4; }
int comedi_get_subdevice_type(comedi_t* it, unsigned s) { (void)it; return s < 4 ? types[s] : -1; }
int comedi_get_n_channels(comedi_t* it, unsigned s) { (void)it; return s < 4 ? channels[s] : -1; }
const char* comedi_get_board_name(comedi_t* it) { (void)it; return "pci1730"; }
int comedi_dio_config(comedi_t* it, unsigned s, unsigned channel, unsigned direction) {
  (void)it;
  if (s != 3 || channel >= 8) {
    last_error = EINVAL;
    return -1;
  }
  if (direction) directions[s] |= 1u << channel;
  else directions[s] &= ~(1u << channel);
  return 1;
}
#ifndef NO_BITFIELD
int comedi_dio_bitfield2(comedi_t* it, unsigned s, unsigned write_mask, unsigned* value, unsigned base) {
  (void)it;
  if (s == 0 || s > 3 || base != 0) {
    last_error = EINVAL;
    return -1;
  }
  if (write_mask && types[s] == 3) {
    last_error = EINVAL;  /* inputs cannot be written */
    return -1;
  }
  bits[s] = (bits[s] & ~write_mask) | (*value & write_mask);
  *value = bits[s];
  return 0;
}
#endif
