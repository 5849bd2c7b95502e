// The recording host fixture.
