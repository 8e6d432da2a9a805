/* Overlay blit: `pos` is a corner of the drawn rectangle in the caller's
 * coordinates, `texco` the image coordinate of that corner. */
void main()
{
  uv = texco;
  gl_Position = ModelViewProjectionMatrix * vec4(pos, 0.0, 1.0);
}
