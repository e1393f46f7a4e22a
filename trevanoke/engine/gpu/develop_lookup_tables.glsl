// The look and enhanced tables read from the tables buffer.
vec3 table_cell(int off, uint x, uint y, uint z, uint H, uint S);
vec3 profile_table_cell(bool look, int off, uint x, uint y, uint z, uint H, uint S) {
  return table_cell(off, x, y, z, H, S);
}
