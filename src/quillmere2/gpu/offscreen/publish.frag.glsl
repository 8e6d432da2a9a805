// Each target pixel takes the source texel under its centre (the same texel
// when the sizes match), read directly so that the result does not depend on
// the filter the host gave the source texture.
void main()
{
    ivec2 size = textureSize(source, 0);
    vec4 c = texelFetch(source, clamp(ivec2(floor(uv * vec2(size))), ivec2(0), size - 1), 0);
    result = vec4(c.rgb * c.a, c.a);
}
