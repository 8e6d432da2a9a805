// What texel q reached after the earlier steps. Beyond the mask that is
// max of the nearest texel and 0 (texels beyond the mask count as 0): the
// nearest texel's reach lies inside this step's window whenever q does not,
// so no texel near the border is missed.
float reach_at(ivec2 q)
{
  ivec2 nearest = clamp(q, ivec2(0), textureSize(a, 0) - 1);
  float value = texelFetch(a, nearest, 0).r;
  return nearest == q ? value : max(value, 0.0);
}

// One step along `direction`: max over the texel and what the texels
// `distance` away on either side reached.
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 d = ivec2(direction) * distance;
  result = vec4(max(sample_at(p), max(reach_at(p - d), reach_at(p + d))));
}
