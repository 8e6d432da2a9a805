
/* The texel of `image` under this fragment: fetched exactly when the texture
   has the composition's size, else sampled at the canvas position. */
vec4 canvas_texel(sampler2D image, ivec2 p, ivec2 size)
{
  return textureSize(image, 0) == size ? texelFetch(image, p, 0) : texture(image, uv);
}
