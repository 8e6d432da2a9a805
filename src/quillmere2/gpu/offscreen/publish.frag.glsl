void main()
{
    vec4 c = texture(source, uv);
    result = vec4(c.rgb * c.a, c.a);
}
